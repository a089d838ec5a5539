"""The network-map source against the mesh fake: first call, needs-login classification, stream
failures and reconnects, conversion failures on an open stream, and abandoned calls that lose
nothing. Run: test_grpc_source.py DRIVER [CASE...]"""
import base64
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from fake_mgmt_sync import MeshFake  # noqa: E402
from harness import expect, expect_prefix  # noqa: E402
from nacl.public import PrivateKey  # noqa: E402

DRIVER = sys.argv[1]
SETUP_KEY = "SK-very-secret-1234"
WORK = harness.tempdir()
PB = harness.load_pb(WORK.name)


class Source:
    """The C++ driver around one GrpcSource; keeps every output line."""

    def __init__(self, port, setup_key=SETUP_KEY, frame_wait_ms=5000, key=None):
        self.key = key or PrivateKey.generate()
        self.priv = base64.b64encode(bytes(self.key)).decode()
        self.pub = base64.b64encode(bytes(self.key.public_key)).decode()
        env = dict(os.environ, SIVEX_LOG="debug")
        self.proc = subprocess.Popen([DRIVER, "http://127.0.0.1:%d" % port, self.priv, setup_key, str(frame_wait_ms)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env)
        self.lines = []

    def __call__(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("driver died during %r:\n%s" % (command, "\n".join(self.lines)))
            line = line.rstrip("\n")
            self.lines.append(line)
            if line.startswith("RESULT "):
                return line[len("RESULT "):]

    def logged(self, message):
        return sum(1 for line in self.lines if line.endswith(message) or (message + " ") in line)

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        rest = self.proc.stdout.read()
        self.proc.wait(timeout=5)
        self.lines += rest.splitlines()
        text = "\n".join(self.lines)
        # A sanitizer report or a crash at exit fails the case.
        assert self.proc.returncode == 0, "driver exit status %d:\n%s" % (self.proc.returncode, rest[-3000:])
        # Secrets never reach a log line or an error text.
        assert SETUP_KEY not in text, "setup key in the output"
        assert self.priv not in text, "private key in the output"


def with_fake(body, frame_wait_ms=5000):
    fake = MeshFake(PB, [SETUP_KEY])
    port = fake.start()
    src = Source(port, frame_wait_ms=frame_wait_ms)
    try:
        body(fake, src)
    finally:
        src.close()
        fake.stop()


def calls(fake):
    c = fake.calls
    return (c["GetServerKey"], c["Login"], c["Sync"])


def case_first_call():
    def body(fake, src):
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "first map")
        order = [l for l in src.lines if "grpc: " in l]
        expect([o.split("sivex_engine::grpc_source: ")[1].split(" url=")[0].split(" hostname=")[0] for o in order],
               ["grpc: connecting to management", "grpc: login ok", "grpc: sync stream open"], "first call's events")
        login = fake.logins[0]
        expect((login["setup_key"], login["hostname"], login["meta_fields"], login["peer_keys_ok"]),
               (SETUP_KEY, "driver-host", [1, 2, 6, 7, 8], True), "what Login carried")
        expect(fake.syncs[0]["meta_fields"], [1, 2, 6, 7, 8], "what Sync carried")
        for _ in range(3):
            fake.command(["nomap", src.pub])
        # A second peer joins: its registration pushes a new map to the first.
        other = PrivateKey.generate()
        fake.peers[base64.b64encode(bytes(other.public_key)).decode()] = {"ip": "100.64.0.9", "hostname": "o"}
        fake.push(src.pub)
        before = len(src.lines)
        got = src("next")
        expect_prefix(got, "map local=100.64.0.1/16 peers=1 ", "map after three frames without one")
        later = src.lines[before:]
        expect(sum("without a network map" in l for l in later), 3, "skipped frames")
        expect(sum("grpc: connecting" in l or "grpc: login ok" in l for l in later), 0, "no new connection")
        expect(calls(fake), (1, 1, 1), "calls")
    with_fake(body)


def case_needs_login():
    table = [
        ("PERMISSION_DENIED", "x", "err needs_login authentication required"),
        ("UNAUTHENTICATED", "x", "err needs_login authentication required"),
        ("UNKNOWN", "No Peer Auth Method given", "err needs_login authentication required"),
        ("INTERNAL", "use a SETUP KEY OR INTERACTIVE login", "err needs_login authentication required"),
        ("UNAVAILABLE", "Busy Now", "err other Login RPC: The service is currently unavailable — Busy Now"),
    ]

    def body(fake, src):
        for i, (code, message, want) in enumerate(table):
            fake.command(["refuse", code] + message.split())
            expect(src("next"), want, code)
            expect(src("state"), "disconnected", "state after a refused login")
            expect(fake.calls["GetServerKey"], i + 1, "reconnects from scratch")
        fake.command(["accept"])
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "after the refusals")
    with_fake(body)


def case_unregistered_without_setup_key():
    fake = MeshFake(PB, [SETUP_KEY])
    port = fake.start()
    first = Source(port)
    expect(first("next"), "map local=100.64.0.1/16 peers=0", "registration")
    first.close()
    # The same key again without a setup key: a registered peer logs in.
    again = Source(port, setup_key="", key=first.key)
    expect(again("next"), "map local=100.64.0.1/16 peers=0", "registered-peer login")
    expect(fake.logins[-1]["setup_key"], "", "no setup key sent")
    again.close()
    stranger = Source(port, setup_key="")
    expect(stranger("next"), "err needs_login authentication required", "unknown peer without a key")
    stranger.close()
    fake.stop()


def case_stream_failures():
    def body(fake, src):
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "first map")
        steps = [
            (["end", src.pub], "err other sync stream closed by server"),
            (["abort", src.pub, "INTERNAL", "boom"], "err other status: INTERNAL, message: "),
            (["silence", src.pub], "err other sync stream idle for 1500ms — reconnecting"),
            (["short", src.pub], "err other ciphertext too short"),
            (["wrongkey", src.pub], "err other decrypt failed"),
            (["garbage", src.pub], "err other decoding SyncResponse"),
            (["big", src.pub, str(4 * 1024 * 1024)], "err other status: RESOURCE_EXHAUSTED"),
        ]
        for i, (command, want) in enumerate(steps):
            fake.command(command)
            got = src("next")
            expect_prefix(got, want, " ".join(command[:1]))
            expect(src("state"), "disconnected", "state after " + command[0])
            expect(src("next"), "map local=100.64.0.1/16 peers=0", "reopened after " + command[0])
            expect(calls(fake), (i + 2, i + 2, i + 2), "calls after " + command[0])
    with_fake(body, frame_wait_ms=1500)


def case_conversion_failure_keeps_stream():
    def body(fake, src):
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "first map")
        short = base64.b64encode(b"\x01" * 31).decode()
        fake.scenario = {"peers": {src.pub: {"network_map": {"remotePeers": [{"wgPubKey": short}]}}}}
        fake.push(src.pub)
        expect(src("next"), 'err other remote peer key "%s": invalid key: expected 32 bytes' % short, "bad key")
        expect(src("state"), "streaming", "stream kept")
        fake.scenario = {}
        fake.push(src.pub)
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "next frame on the same stream")
        expect(calls(fake), (1, 1, 1), "no reconnect")
    with_fake(body)


def case_abandoned_calls_lose_nothing():
    def body(fake, src):
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "first map")
        # Abandoned while waiting for a frame: the stream stays, a new wait begins next time.
        expect(src("abandon 300"), "abandoned", "abandon during the frame wait")
        expect(src("state"), "streaming", "state after abandoning")
        fake.push(src.pub)
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "frame after abandoning")
        # Every pushed frame is delivered exactly once, whichever suspension point the race hits.
        for k in range(0, 40):
            fake.push(src.pub)
            src("settle 100")
            got = src("race-yields %d" % k)
            if got == "abandoned":
                got = src("next")
            expect(got, "map local=100.64.0.1/16 peers=0", "race after %d yields" % k)
        expect(src("abandon 300"), "abandoned", "nothing left over")
        expect(calls(fake), (1, 1, 1), "one connection throughout")
        # Abandoned during login: key kept, the next call logs in again without reconnecting.
        fake.command(["end", src.pub])
        expect(src("next"), "err other sync stream closed by server", "stream ended")
        fake.login_delay = 1.0
        expect(src("abandon 300"), "abandoned", "abandon during login")
        expect(src("state"), "keyed", "keyed after an abandoned login")
        fake.login_delay = 0
        expect(src("next"), "map local=100.64.0.1/16 peers=0", "after the abandoned login")
        expect(calls(fake)[:2], (2, 3), "login again without a new server key")
    with_fake(body)


def case_two_callers_share_one_connection():
    def body(fake, src):
        pusher = threading.Timer(1.5, fake.push, [src.pub])
        pusher.start()
        got = src("pair")
        pusher.join()
        expect(got, "map local=100.64.0.1/16 peers=0 | map local=100.64.0.1/16 peers=0", "both callers")
        expect(calls(fake), (1, 1, 1), "one connection")
    with_fake(body)


CASES = {
    "first_call": case_first_call,
    "needs_login": case_needs_login,
    "registered_peer": case_unregistered_without_setup_key,
    "stream_failures": case_stream_failures,
    "conversion_failure": case_conversion_failure_keeps_stream,
    "abandon": case_abandoned_calls_lose_nothing,
    "two_callers": case_two_callers_share_one_connection,
}

if __name__ == "__main__":
    harness.run_cases(CASES, sys.argv[1:])
