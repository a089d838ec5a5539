#!/usr/bin/python3
"""Drives peer_churn.sh: rounds of five peers added to a client's static map, each offering to the
client through the fake signal service (so the client also starts an ICE agent for it), then
removed again. Counts the client's open descriptors before the rounds, at each peak and after.

Usage: peer_churn.py FAKE_SIGNAL SIGNAL_ADDR MAP_FILE BASE_MAP_JSON CLIENT_LOG CLIENT_PUB PID ROUNDS
Prints "descriptors start=N peak=P end=M"; exits 1 when end differs from start.
"""
import base64
import json
import os
import queue
import re
import sys
import time

fake_signal_path, signal_addr, map_file, base_json, log_path, client_pub, pid, rounds = sys.argv[1:9]
sys.path.insert(0, os.path.dirname(fake_signal_path))
from fake_signal import ScriptedPeer, load_pb  # noqa: E402

pb = load_pb()
base = json.loads(base_json)
rounds = int(rounds)


def fail(why):
    print("FAIL: " + why, flush=True)
    sys.exit(1)


def descriptors():
    return len(os.listdir("/proc/%s/fd" % pid))


def settled_descriptors(seconds=1.0):
    """The fewest descriptors seen over a short while: an apply in flight holds a few pipes."""
    low = descriptors()
    end = time.time() + seconds
    while time.time() < end:
        low = min(low, descriptors())
        time.sleep(0.05)
    return low


def applies(n):
    with open(log_path, errors="replace") as f:
        return len(re.findall(r"applied network map peers=%d$" % n, f.read(), re.M))


def apply_map(peers):
    """Writes the map with these extra peers and waits for an apply of it."""
    n = len(base["peers"]) + len(peers)
    before = applies(n)
    m = dict(base)
    m["peers"] = base["peers"] + peers
    with open(map_file + ".tmp", "w") as f:
        json.dump(m, f)
    os.rename(map_file + ".tmp", map_file)
    deadline = time.time() + 20
    while applies(n) <= before:
        if time.time() > deadline:
            fail("no apply of the map with %d peers" % n)
        time.sleep(0.05)


def answered(peer, deadline):
    while time.time() < deadline:
        try:
            m = peer.received.get(timeout=0.1)
        except queue.Empty:
            continue
        if m.key == client_pub and peer.open(m).type == 1:
            return True
    return False


start = settled_descriptors()
peak = start
for r in range(rounds):
    peers = [ScriptedPeer(pb, signal_addr) for _ in range(5)]
    for p in peers:
        p.listen()
    entries = [{"public_key": p.public_b64,
                "allowed_ips": [{"addr": "100.64.%d.%d" % (1 + r, 10 + i), "prefix": 32}]}
               for i, p in enumerate(peers)]
    apply_map(entries)
    for p in peers:
        creds = base64.b32encode(os.urandom(10)).decode()[:16] + ":" + "p" * 32
        p.send(client_pub, pb.Body(type=0, payload=creds, agent_version="churn"))
    deadline = time.time() + 10
    for p in peers:
        if not answered(p, deadline):
            fail("round %d: the client did not answer a new peer's Offer" % (r + 1))
    peak = max(peak, descriptors())
    apply_map([])
    for p in peers:
        p.close()

end = settled_descriptors()
deadline = time.time() + 10
while end != start and time.time() < deadline:
    end = settled_descriptors()
print("descriptors start=%d peak=%d end=%d" % (start, peak, end), flush=True)
if peak < start + 10:
    fail("the added peers never showed in the descriptor count")
sys.exit(0 if end == start else 1)
