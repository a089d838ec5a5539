#!/usr/bin/python3
"""Clients that keep sending after their reply, against a running `up --web`.

  webui_flood.py PID PORT PASSWORD [SECONDS]

One client: `GET /` without the password, its 401 read, then 64 KiB at a time until the
server ends the connection or SECONDS pass; prints how long it stayed open, what it sent
and the CPU seconds PID spent meanwhile. Then 16 such clients hold every place while a
newcomer with the password asks for /api/status; prints how long it waited.
"""
import base64
import multiprocessing
import os
import socket
import sys
import time

PID, PORT, PASSWORD = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 15.0
TICKS = os.sysconf("SC_CLK_TCK")
BLOCK = b"a" * 65536


def cpu_seconds():
    with open(f"/proc/{PID}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def read_reply(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


def flooder(result, until):
    """Sends after its 401 until the server ends it or `until`; result: [open seconds, bytes]
    (a list, or a queue for a flooder in a process of its own)."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    read_reply(s)
    start, sent = time.monotonic(), 0
    try:
        while time.monotonic() < until:
            sent += s.send(BLOCK)
    except OSError:
        pass
    outcome = [time.monotonic() - start, sent]
    if isinstance(result, list):
        result[:] = outcome
    else:
        result.put(outcome)
    s.close()


def one_client():
    before = cpu_seconds()
    result = []
    flooder(result, time.monotonic() + SECONDS)
    after = cpu_seconds()
    print(f"one client sending after its reply: open {result[0]:.2f} s, {result[1]} bytes sent, "
          f"client CPU {after - before:.2f} s")


def newcomer_wait():
    # Processes, not threads: each flooder keeps its socket's queue full without waiting for
    # the others, as separate clients would.
    until = time.monotonic() + SECONDS
    results = multiprocessing.Queue()
    flooders = [multiprocessing.Process(target=flooder, args=(results, until)) for _ in range(16)]
    for f in flooders:
        f.start()
    time.sleep(1)  # every place taken and flooding
    auth = base64.b64encode(f"u:{PASSWORD}".encode()).decode()
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", PORT), timeout=SECONDS + 5)
    s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
    reply = read_reply(s)
    waited = time.monotonic() - start
    s.close()
    opened = [results.get() for _ in flooders]
    for f in flooders:
        f.join()
    status = reply.split(b"\r\n")[0].decode()
    print(f"newcomer with 16 places held that way: waited {waited:.3f} s for {status!r}")
    held = sum(1 for r in opened if r[0] >= 1 + waited)
    print(f"  ({held} of 16 were still sending when the newcomer had its reply)")


one_client()
newcomer_wait()
