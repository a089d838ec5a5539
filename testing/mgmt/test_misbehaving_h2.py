"""How the call layer maps what a misbehaving HTTP/2 server does into gRPC statuses.

usage: test_misbehaving_h2.py DRIVER [case ...]
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h2_misbehave import MisbehavingServer  # noqa: E402
from harness import Driver, expect, expect_prefix, run_cases  # noqa: E402

DRIVER = sys.argv.pop(1)

# path mode -> the start of the driver's answer
MAPPINGS = [
    ("ok", "ok len=5"),
    ("http503", "err status: UNAVAILABLE, message: \"unexpected HTTP status code received from server: 503\""),
    ("http404", "err status: UNIMPLEMENTED"),
    ("http401", "err status: UNAUTHENTICATED"),
    ("http500", "err status: UNKNOWN"),
    ("trailers_only", "err status: PERMISSION_DENIED, message: \"no way!\""),
    ("rst_refused", "err status: UNAVAILABLE"),
    ("rst_cancel", "err status: CANCELLED"),
    ("rst_calm", "err status: RESOURCE_EXHAUSTED"),
    ("oversize", "err status: RESOURCE_EXHAUSTED, message: \"received message larger than max (5242880 vs. 4194304)\""),
    ("compressed", "err status: INTERNAL"),
    ("no_status", "err status: UNKNOWN"),
    ("two_messages", "err status: INTERNAL, message: \"more than one reply message\""),
    ("no_message", "err status: INTERNAL, message: \"a reply without a message\""),
    ("big_status", "err status: UNKNOWN, message: \"odd\""),
]


def status_mappings():
    server = MisbehavingServer()
    d = Driver(DRIVER)
    try:
        expect(d("connect http://127.0.0.1:%d" % server.port), "ok")
        for mode, want in MAPPINGS:
            expect_prefix(d("unary /x.Y/%s" % mode), want, mode)
        expect(d("stats").split()[1], "connections=1", "stream-level faults keep the connection")
        expect_prefix(d("stream /x.Y/trailers_only"), "err status: PERMISSION_DENIED", "trailers-only stream")
        expect(d("stream /x.Y/hangup"), "ok")
        expect(d("recv"), 'err status: UNAVAILABLE, message: "connection closed by the server", details: [], '
                          'metadata: {}', "lost connection")
        expect_prefix(d("unary /x.Y/goaway"), "err status: UNAVAILABLE", "refused by GOAWAY")
        expect(d("unary /x.Y/ok"), "ok len=5", "the call after GOAWAY reconnects")
        expect(d("stats").split()[1], "connections=3")
    finally:
        d.close()
        server.stop()


def withheld_ping_ack():
    server = MisbehavingServer(withhold_ping_ack=True)
    d = Driver(DRIVER)
    try:
        expect(d("connect http://127.0.0.1:%d ka=100 kt=300" % server.port), "ok")
        expect(d("sleep 700"), "ok")
        stats = d("stats")
        deadline = time.time() + 5  # a loaded machine may run late; the close must still come
        while "connected=false" not in stats and time.time() < deadline:
            d("sleep 100")
            stats = d("stats")
        if "connected=false" not in stats or "pings=1 " not in stats:
            raise AssertionError("an unanswered PING must close the connection: " + stats)
        expect(d("unary /x.Y/ok"), "ok len=5", "the next call reconnects")
        expect(server.connections, 2, "server connections")
    finally:
        d.close()
        server.stop()


def connect_timeout():
    # A listener that never answers: the kernel completes TCP, the TLS handshake runs into the timeout.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    d = Driver(DRIVER)
    try:
        start = time.time()
        got = d("connect https://127.0.0.1:%d ct=400" % silent.getsockname()[1])
        expect(got, "err connecting: connection timed out after 400ms")
        if time.time() - start > 3:
            raise AssertionError("timeout not honoured")
    finally:
        d.close()
        silent.close()


def bidi_echo():
    server = MisbehavingServer()
    d = Driver(DRIVER)
    try:
        expect(d("connect http://127.0.0.1:%d" % server.port), "ok")
        expect(d("bidi /x.Y/echo x-wiretrustee-peer-id=PEER1"), "ok")
        expect(d("recv"), "ok PEER1", "request metadata reached the server")
        expect(d("send one"), "ok")
        expect(d("send two"), "ok")
        expect(d("recv"), "ok one")
        expect(d("recv"), "ok two")
        expect(d("close_send"), "ok")
        expect(d("recv"), "ok end", "request side closed, server ended with OK")
        # Dropping an open call resets its stream.
        expect(d("bidi /x.Y/echo"), "ok")
        expect(d("recv"), "ok ")
        expect(d("drop_stream"), "ok")
        expect(d("sleep 200"), "ok")
        expect(server.resets, 1, "server saw the cancel")
        expect(d("unary /x.Y/ok"), "ok len=5", "the connection survives a cancelled call")
    finally:
        d.close()
        server.stop()


run_cases({
    "bidi_echo": bidi_echo,
    "status_mappings": status_mappings,
    "withheld_ping_ack": withheld_ping_ack,
    "connect_timeout": connect_timeout,
}, sys.argv)
