#!/usr/bin/python3
"""The signal client against the fake signal service and the Python protobuf runtime.

usage: test_signal_client.py SIGNAL_DRIVER CASE
"""
import base64
import os
import socket
import subprocess
import sys
import time

from nacl.public import PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_signal import FakeSignal, ScriptedPeer, b64, load_pb  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mgmt"))
from harness import expect, expect_prefix  # noqa: E402

pb = load_pb()
AGENT = "sivex-rs/0.2.40"


class Driver:
    def __init__(self, path, key=None, send_ms=10000, headers_ms=30000):
        self.key = key or PrivateKey.generate()
        self.proc = subprocess.Popen([path, b64(bytes(self.key)), str(send_ms), str(headers_ms)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    @property
    def public_b64(self):
        return b64(bytes(self.key.public_key))

    def __call__(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("driver died during %r" % command)
        return line.rstrip("\n")

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except Exception:  # noqa: BLE001
            self.proc.kill()


def body(type_, payload, port=0, relay=None, session=None):
    b = pb.Body(type=type_, payload=payload, wg_listen_port=port, agent_version=AGENT)
    if relay is not None:
        b.relay_server_address = relay
    if session is not None:
        b.session_id = session
    return b


def cmd_body(b):
    """The driver's words for a body: TYPE PAYLOADHEX PORT [relay=HEX] [session=HEX] ("-" = empty)."""
    words = ["%d" % b.type, b.payload.encode().hex() or "-", "%d" % b.wg_listen_port]
    if b.HasField("relay_server_address"):
        words.append("relay=" + (b.relay_server_address.encode().hex() or "-"))
    if b.HasField("session_id"):
        words.append("session=" + (b.session_id.hex() or "-"))
    return " ".join(words)


def golden_both_ways(driver_path):
    d = Driver(driver_path)
    try:
        cases = [
            body(0, "ufragufragufragu:" + "p" * 32, 51820, relay="rels://relay.example:443"),
            body(1, "u:p", 51820, relay="", session=b"\x00\xff\x10"),
            body(5, "liveness", 0),
        ]
        for b in cases:
            # The same bytes from both implementations ...
            got = d("encode " + cmd_body(b))
            expect(got, "ok " + b.SerializeToString().hex(), "encode type %d" % b.type)
            # ... and each reads the other's.
            back = pb.Body.FromString(bytes.fromhex(got[3:]))
            expect(back, b, "python decodes type %d" % b.type)
        # A body from a peer that uses every field this client ignores.
        foreign = body(1, "u:p", 7, relay="r", session=b"\x01")
        foreign.mode.direct = True
        foreign.features_supported.extend([1, 2, 300])
        foreign.rosenpass_config.rosenpass_pub_key = b"\xaa"
        foreign.rosenpass_config.rosenpass_server_addr = "x.example:1"
        foreign.relay_server_ip = b"\x7f\x00\x00\x01"
        raw = foreign.SerializeToString() + bytes([0x48, 0x09])  # and a field 9
        expect(d("decode " + raw.hex()),
               "ok type=1 payload=%s port=7 agent=%s relay=%s session=01" % (b"u:p".hex(), AGENT, b"r".hex()))
    finally:
        d.close()


def send_and_stream(driver_path):
    fake = FakeSignal(pb).start()
    addr = "127.0.0.1:%d" % fake.port
    d = Driver(driver_path)
    peer = ScriptedPeer(pb, addr)
    fake.keys[peer.public_b64] = peer.key
    try:
        expect(d("connect http://" + addr), "ok")
        expect(d("open"), "ok")
        expect(fake.set()["streams"], [d.public_b64], "the stream is found by its peer-id metadata")
        # A Python-sealed Offer arrives and opens.
        peer.send(d.public_b64, body(0, "a" * 16 + ":" + "b" * 32, 51820, relay="rels://r.example", session=b"\x05"))
        expect(d("next 3000"), "msg %s %s type=0 payload=%s port=51820 agent=%s relay=%s session=05" % (
            peer.public_b64, d.public_b64, ("a" * 16 + ":" + "b" * 32).encode().hex(), AGENT,
            b"rels://r.example".hex()))
        # An Answer the other way, opened by PyNaCl in the fake's journal and by the scripted peer.
        peer.listen()
        time.sleep(0.3)
        answer = body(1, "u" * 16 + ":" + "p" * 32, 51820, relay="rels://r.example", session=b"\x05")
        expect(d("send %s %s" % (peer.public_b64, cmd_body(answer))), "ok")
        got = peer.received.get(timeout=3)
        expect((got.key, got.remote_key), (d.public_b64, peer.public_b64))
        expect(peer.open(got), answer, "the scripted peer opens the answer")
        entry = fake.set(journal=True)["journal"][-1]
        expect(entry["body"], {"type": "answer", "payload": "u" * 16 + ":" + "p" * 32, "port": 51820,
                               "agent": AGENT, "relay": "rels://r.example", "session_id": "05"})
        # A probe to ourselves comes back on our own stream.
        expect(d("send %s 5 %s 0" % (d.public_b64, b"liveness".hex())), "ok")
        expect_prefix(d("next 3000"), "msg %s %s type=5" % (d.public_b64, d.public_b64))
        # The service ending the stream is a clean end.
        fake.set(end_streams=True)
        expect(d("next 3000"), "end")
    finally:
        d.close()
        peer.close()
        fake.stop()


def failure_texts(driver_path):
    # Nothing listens on a port we just freed.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    closed = s.getsockname()[1]
    s.close()
    d = Driver(driver_path, send_ms=400, headers_ms=400)
    try:
        expect_prefix(d("connect http://127.0.0.1:%d" % closed), "err connecting to signal: connecting: ")
        fake = FakeSignal(pb).start()
        try:
            other = b64(bytes(PrivateKey.generate().public_key))
            expect(d("connect http://127.0.0.1:%d" % fake.port), "ok")
            fake.set(fail_send="UNAVAILABLE")
            expect_prefix(d("send %s 0 %s 1" % (other, b"u:p".hex())),
                          'err Send RPC: status: UNAVAILABLE, message: "send refused by the test"')
            # A stuck Send fails at its deadline instead of holding the caller.
            fake.set(fail_send=None, send_delay=2.0)
            t0 = time.time()
            expect_prefix(d("send %s 0 %s 1" % (other, b"u:p".hex())), "err Send RPC: status: DEADLINE_EXCEEDED")
            expect(time.time() - t0 < 1.5, True, "Send deadline honoured")
            fake.set(send_delay=0.0, refuse_streams=1)
            expect_prefix(d("open"), 'err ConnectStream RPC: status: UNAVAILABLE, message: "stream refused by the test"')
            # A stream whose reply headers never come is not open.
            fake.set(withhold_headers=True)
            expect_prefix(d("open"), "err ConnectStream RPC: status: DEADLINE_EXCEEDED")
            fake.set(withhold_headers=False)
            expect(d("open"), "ok")
        finally:
            fake.stop()
    finally:
        d.close()


def reconnect_on_demand(driver_path):
    fake = FakeSignal(pb).start()
    port = fake.port
    d = Driver(driver_path, send_ms=2000)
    other = b64(bytes(PrivateKey.generate().public_key))
    try:
        expect(d("connect http://127.0.0.1:%d" % port), "ok")
        expect(d("open"), "ok")
        fake.stop()
        expect_prefix(d("next 3000"), "status status: UNAVAILABLE", "a lost connection fails the stream")
        expect_prefix(d("send %s 0 %s 1" % (other, b"u:p".hex())), "err Send RPC: ")
        fake = FakeSignal(pb).start("127.0.0.1:%d" % port)
        # The next calls connect again by themselves.
        expect(d("send %s 0 %s 1" % (other, b"u:p".hex())), "ok")
        expect(d("open"), "ok")
    finally:
        d.close()
        fake.stop()


if __name__ == "__main__":
    globals()[sys.argv[2]](sys.argv[1])
    print("ok", sys.argv[2])
