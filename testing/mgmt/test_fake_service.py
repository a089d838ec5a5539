"""The management client against the grpcio fake service, over http and over TLS.

usage: test_fake_service.py DRIVER [case ...]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grpc  # noqa: E402

from fake_mgmt import FakeManagement  # noqa: E402
from harness import Driver, expect, expect_prefix, load_pb, make_test_pki, run_cases, tempdir  # noqa: E402

DRIVER = sys.argv.pop(1)
TMP = tempdir()
pb = load_pb(TMP.name)
PKI = make_test_pki(TMP.name)


def session(tls=False, strict_pings=False, extra=""):
    fake = FakeManagement(pb, tls=PKI["server"] if tls else None, strict_pings=strict_pings)
    port = fake.start()
    d = Driver(DRIVER)
    scheme = "https" if tls else "http"
    ca = " ca=" + PKI["ca"] if tls else ""
    expect(d("connect %s://127.0.0.1:%d%s%s" % (scheme, port, ca, extra)), "ok", "connect")
    return fake, d


def calls_and_refusals(tls):
    fake, d = session(tls)
    try:
        expect(d("server_key"), "ok " + fake.public_b64, "server key")
        expect(d("login SK1"), "ok 100.64.0.7/16", "login")
        got = fake.logins[-1]
        expect((got["setup_key"], got["jwt_token"], got["meta_fields"], got["peer_keys_ok"]),
               ("SK1", "", [1, 2, 6, 7, 8], True), "what the fake decrypted")
        fake.login_refusal = (grpc.StatusCode.PERMISSION_DENIED, "peer is not registered")
        expect(d("login SK1"), "err Login RPC: The caller does not have permission to execute the specified "
                               "operation — peer is not registered", "refused login")
        fake.login_refusal = None
        expect(d("device_flow"), "err server returned no ProviderConfig (SSO not configured?)", "no provider")
        fake.device_config = {"client_id": "cid-1"}
        expect(d("device_flow"), "ok cid-1", "device flow")
        fake.alter_reply = True
        expect(d("device_flow"), "err decrypt failed", "altered reply")
        fake.alter_reply = False
        fake.server_key_size = 4194304
        expect_prefix(d("server_key"), "err parsing server key", "4 MiB reply reaches the key parser")
        fake.server_key_size = 4194305
        expect(d("server_key"), 'err GetServerKey RPC: status: RESOURCE_EXHAUSTED, message: "received message '
                                'larger than max (4194305 vs. 4194304)", details: [], metadata: {}', "oversize")
        fake.server_key_size = None
        fake.server_key_text = fake.public_b64 + "\n"
        expect(d("server_key"), "ok " + fake.public_b64, "trailing line end")
        fake.server_key_text = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="  # 31 bytes
        expect(d("server_key"), "err parsing server key: invalid key: expected 32 bytes", "short key")
        fake.server_key_text = None
        expect(d("server_key"), "ok " + fake.public_b64, "key again")
        fake.stop()
        expect_prefix(d("login SK1"), "err Login RPC: Unknown error — Service was not ready: ", "after stop")
    finally:
        d.close()
        fake.stop()


def sync_stream(tls):
    fake, d = session(tls)
    try:
        expect(d("server_key"), "ok " + fake.public_b64)
        expect(d("sync"), "ok", "sync open")
        frame = lambda serial: pb.SyncResponse(network_map=pb.NetworkMap(serial=serial)).SerializeToString()
        fake.sync_frames.put(frame(1))
        expect(d("frame 5000"), "ok frame serial=1")
        # An abandoned wait takes nothing: the frame pushed afterwards is the next one received.
        expect(d("frame 200"), "timeout")
        fake.sync_frames.put(frame(2))
        fake.sync_frames.put(frame(3))
        time.sleep(0.3)
        expect(d("frame 5000"), "ok frame serial=2")
        expect(d("frame 5000"), "ok frame serial=3")
        fake.sync_frames.put(("raw", pb.EncryptedMessage(body=b"x" * 4194305).SerializeToString()))
        expect_prefix(d("frame 5000"), "err status: RESOURCE_EXHAUSTED", "oversize frame fails the stream")
        expect(d("sync"), "ok", "a new stream on the same connection")
        fake.sync_frames.put(("abort", grpc.StatusCode.INTERNAL, "bye"))
        expect_prefix(d("frame 5000"), 'err status: INTERNAL, message: "bye"', "stream aborted")
        expect(d("sync"), "ok")
        fake.sync_frames.put(None)
        expect(d("frame 5000"), "ok end", "stream ended by the server")
        expect(d("stats").split()[1], "connections=1", "no reconnect needed")
    finally:
        d.close()
        fake.stop()


def keepalive_tolerated():
    fake, d = session(extra=" ka=100 kt=1000")
    try:
        expect(d("sleep 1500"), "ok")
        stats = d("stats")
        pings = int(stats.split()[2].split("=")[1])
        if pings < 5:
            raise AssertionError("expected idle pings, got %s" % stats)
        expect(stats.split()[1], "connections=1", "pings did not cost the connection: " + stats)
        expect(d("server_key"), "ok " + fake.public_b64)
    finally:
        d.close()
        fake.stop()


def too_many_pings_recovered():
    fake, d = session(strict_pings=True, extra=" ka=50 kt=1000")
    try:
        # grpcio's default policy answers frequent idle pings with GOAWAY "too_many_pings".
        deadline = time.time() + 10
        while time.time() < deadline:
            d("sleep 200")
            if "connected=false" in d("stats"):
                break
        else:
            raise AssertionError("the strict server never sent GOAWAY: " + d("stats"))
        expect(d("server_key"), "ok " + fake.public_b64, "the next call reconnects")
        expect(d("stats").split()[1], "connections=2")
    finally:
        d.close()
        fake.stop()


def tls_refusals():
    fake = FakeManagement(pb, tls=PKI["self"])
    port = fake.start()
    d = Driver(DRIVER)
    try:
        expect_prefix(d("connect https://127.0.0.1:%d" % port), "err connecting: tls handshake", "self-signed")
        # The test CA is trusted only when handed over; the compiled-in set alone refuses it.
        signed = FakeManagement(pb, tls=PKI["server"])
        sport = signed.start()
        expect_prefix(d("connect https://127.0.0.1:%d" % sport), "err connecting: tls handshake", "test CA alone")
        expect(d("connect https://localhost:%d ca=%s" % (sport, PKI["ca"])), "ok", "name check by DNS name")
        expect(d("server_key"), "ok " + signed.public_b64)
        signed.stop()
        expect(d("connect ftp://127.0.0.1:%d" % port), "err connecting: unsupported scheme ftp")
        expect(d("connect 127.0.0.1:%d" % port), "err connecting: missing scheme")
        expect_prefix(d("connect ::::"), "err invalid service URL: ", "not a URL")
        expect_prefix(d("connect http://[::1"), "err invalid service URL: ", "not a URL")
    finally:
        d.close()
        fake.stop()


run_cases({
    "http_calls": lambda: calls_and_refusals(False),
    "tls_calls": lambda: calls_and_refusals(True),
    "http_sync": lambda: sync_stream(False),
    "tls_sync": lambda: sync_stream(True),
    "keepalive_tolerated": keepalive_tolerated,
    "too_many_pings": too_many_pings_recovered,
    "tls_refusals": tls_refusals,
}, sys.argv)
