"""The relay client against the fake relay: authentication and routing between two clients,
reconnects, deadlines, the frame limit, the upgrade and every failure text of an attempt."""
import base64
import datetime
import json
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mgmt"))
from harness import expect, expect_prefix, make_test_pki, run_cases, tempdir  # noqa: E402

DRIVER = sys.argv.pop(1)
FAKE = os.path.join(HERE, "fake_relay.py")
TMP = tempdir()
PKI = None


def pki():
    global PKI
    if PKI is None:
        PKI = make_test_pki(TMP.name)
        for name, (cert, key) in (("server", PKI["server"]),):
            open(os.path.join(TMP.name, name + ".crt"), "wb").write(cert)
            open(os.path.join(TMP.name, name + ".keyfile"), "wb").write(key)
    return PKI


def new_key():
    return base64.b64encode(os.urandom(32)).decode()


def peer_id(key):
    import hashlib
    return (b"sha-" + hashlib.sha256(key.encode()).digest()).hex()


UPGRADE_101 = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"


def frame(payload, opcode=2):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def auth_response(instance=b"rels://relay.test:443"):
    return frame(b"\x01\x07" + instance)


class Relay:
    """The fake relay process; the port stays the same across restart()."""

    def __init__(self, mode="route", steps=(), port=0, extra=()):
        pki()
        self.mode, self.steps, self.extra = mode, list(steps), list(extra)
        self.journal_path = os.path.join(TMP.name, "journal-%d.jsonl" % id(self))
        open(self.journal_path, "w").close()
        self.port = port
        self.start()

    def start(self):
        args = ["/usr/bin/python3", FAKE, "--port", str(self.port), "--mode", self.mode, "--journal", self.journal_path,
                "--cert", os.path.join(TMP.name, "server.crt"), "--key", os.path.join(TMP.name, "server.keyfile")]
        self.proc = subprocess.Popen(args + self.extra + ["--"] + self.steps)
        deadline = time.time() + 10
        seen = len(self.events("listening"))
        while time.time() < deadline:
            listening = self.events("listening")
            if len(listening) > seen:
                self.port = listening[-1]["port"]
                return
            if self.proc.poll() is not None:
                raise AssertionError("fake relay exited with %s" % self.proc.returncode)
            time.sleep(0.05)
        raise AssertionError("fake relay did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def restart(self):
        self.stop()
        self.start()

    def events(self, kind=None):
        with open(self.journal_path) as f:
            out = [json.loads(line) for line in f if line.strip()]
        return [e for e in out if kind is None or e["event"] == kind]

    def url(self, path=""):
        return "rels://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def connect_once(url, key=None, ca=True, env=None, **extra):
    args = [DRIVER, "connect", "url=" + url, "key=" + (key or new_key()), "payload=" + extra.pop("payload", "pl"),
            "sig=" + extra.pop("sig", "")]
    if ca:
        args.append("ca=" + pki()["ca"])
    args += ["%s=%s" % kv for kv in extra.items()]
    out = subprocess.run(args, capture_output=True, text=True, timeout=30, env=dict(os.environ, **(env or {}))).stdout
    connect_once.output = out
    return [line for line in out.splitlines() if line.startswith(("ok", "error"))][-1]


LOG_TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z ")


def logged_at(line):
    """When the client wrote a log line, by its own time stamp: the reader may get to a line late,
    and to several at once. Lines that are no log lines get the time they were read."""
    m = LOG_TIME.match(line)
    if not m:
        return time.time()
    return datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Client:
    """A running relay client (the driver's run mode) with its own stand-in WireGuard socket."""

    def __init__(self, relay_url, key, peers, log="info", **extra):
        self.key = key
        self.wg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.wg.bind(("127.0.0.1", 0))
        self.wg.settimeout(5)
        args = [DRIVER, "run", "url=" + relay_url, "key=" + key, "payload=" + extra.pop("payload", "pl"),
                "sig=" + extra.pop("sig", ""), "ca=" + pki()["ca"], "wg_port=%d" % self.wg.getsockname()[1],
                "peers=" + ",".join(peers)]
        args += ["%s=%s" % kv for kv in extra.items()]
        env = dict(os.environ, SIVEX_LOG=log)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.proxies = {}
        for p in peers:
            m = self.wait_for(r"^proxy (\S+) (\d+)$")
            self.proxies[m.group(1)] = int(m.group(2))

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((logged_at(line), line.rstrip("\n")))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=10, count=1):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                found = [(t, re.search(pattern, line)) for t, line in self.lines if re.search(pattern, line)]
                if len(found) >= count:
                    self.last_time = found[count - 1][0]
                    return found[count - 1][1]
                left = deadline - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("no %r (x%d) in:\n%s" % (pattern, count, "\n".join(l for _, l in self.lines)))
                self.cond.wait(left)

    def send(self, peer_key, data):
        self.wg.sendto(data, ("127.0.0.1", self.proxies[peer_key]))

    def receive(self):
        data, src = self.wg.recvfrom(4096)
        return data, src[1]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.wg.close()


def connected_pair(relay):
    ka, kb = new_key(), new_key()
    a = Client(relay.url(), ka, [kb])
    b = Client(relay.url(), kb, [ka])
    a.wait_for("relay: connected \\+ authed")
    b.wait_for("relay: connected \\+ authed")
    return a, b


def exchange_both_ways(a, b, size=100):
    for src, dst in ((a, b), (b, a)):
        payload = os.urandom(size)
        for attempt in range(20):  # the proxies get the connection just after the auth line
            src.send(dst.key, payload)
            try:
                dst.wg.settimeout(0.25)
                data, port = dst.receive()
                break
            except socket.timeout:
                continue
        else:
            raise AssertionError("datagram never arrived")
        expect(data, payload, "datagram through the relay")
        expect(port, dst.proxies[src.key], "sent from the proxy of the source peer")


def case_exchange():
    with Relay() as relay:
        a, b = connected_pair(relay)
        try:
            exchange_both_ways(a, b)
            exchange_both_ways(a, b, 1500)
            expect(a.wait_for(r'instance="([^"]*)"').group(1), "rels://relay.test:443", "instance")
            # Health checks and pings are answered on a connection that stays up.
            time.sleep(2.5)
            expect(bool(relay.events("health_reply")), True, "health checks answered")
            expect([e for e in relay.events("closed")], [], "no connection dropped")
        finally:
            a.close()
            b.close()


def case_reconnect():
    with Relay() as relay:
        a, b = connected_pair(relay)
        try:
            exchange_both_ways(a, b)
            relay.stop()
            a.wait_for("relay: disconnected; reconnecting")
            down = a.last_time
            a.wait_for("hook disconnected")
            relay.start()
            a.wait_for("relay: connected \\+ authed", timeout=15, count=2)
            b.wait_for("relay: connected \\+ authed", timeout=15, count=2)
            waited = a.last_time - down
            if waited < 0.9:
                raise AssertionError("reconnected after %.2fs, before the 1 s back-off" % waited)
            a.wait_for("hook connected", count=2)
            exchange_both_ways(a, b)
        finally:
            a.close()
            b.close()


def case_hook_pending():
    # The connected hook's work never finishes (re-offers to a frozen signal service): the proxies
    # send through the connection all the same.
    with Relay() as relay:
        ka, kb = new_key(), new_key()
        a = Client(relay.url(), ka, [kb], hook="pending")
        b = Client(relay.url(), kb, [ka], hook="pending")
        try:
            a.wait_for("hook connected")
            b.wait_for("hook connected")
            exchange_both_ways(a, b)
        finally:
            a.close()
            b.close()


def case_stall_deadline():
    with Relay("stall") as relay:
        start = time.time()
        got = connect_once(relay.url(), attempt_ms=1500)
        took = time.time() - start
        expect(got, "error relay connection attempt timed out after 1500 ms", "stalled relay")
        if took > 5:
            raise AssertionError("took %.1fs" % took)
        # A running client drops the stalled attempt and tries again after the back-off.
        c = Client(relay.url(), new_key(), [], attempt_ms=800)
        try:
            c.wait_for("relay: connect failed.*timed out after 800 ms", count=2, timeout=10)
        finally:
            c.close()
        expect(len(relay.events("accepted")) >= 3, True, "every attempt reached the relay")


def case_oversize_frame():
    steps = ["send:" + UPGRADE_101.hex(), "recv", "send:" + auth_response().hex(),
             "send:" + (bytes([0x82, 127]) + (1 << 40).to_bytes(8, "big")).hex(), "sleep:5"]
    with Relay("raw", steps) as relay:
        c = Client(relay.url(), new_key(), [], log="info,sivex_relay=debug")
        try:
            c.wait_for("relay: connected \\+ authed")
            c.wait_for("relay frame of 1099511627776 bytes is over the 65536-byte limit")
            c.wait_for("relay: disconnected; reconnecting")
            c.wait_for("relay: connected \\+ authed", count=2, timeout=10)  # still alive, and back
        finally:
            c.close()


def case_frame_before_101():
    # The AuthResponse and a HealthCheck come in the same write as the 101 reply.
    steps = ["send:" + (UPGRADE_101 + auth_response(b"rels://early.test:443") + frame(b"\x01\x05")).hex(), "recv",
             "recv"]
    with Relay("raw", steps) as relay:
        c = Client(relay.url(), new_key(), [])
        try:
            c.wait_for('relay: connected \\+ authed instance="rels://early.test:443"')
            deadline = time.time() + 5
            while time.time() < deadline and len(relay.events("frame")) < 2:
                time.sleep(0.05)
            frames = relay.events("frame")
            expect(frames[0]["data"][:4], "0106", "auth first")
            expect(frames[1]["data"], "0105", "the early HealthCheck answered")
        finally:
            c.close()


def raw_attempt(steps, **extra):
    with Relay("raw", steps) as relay:
        return connect_once(relay.url(), **extra)


def case_failure_texts():
    up = "send:" + UPGRADE_101.hex()
    pad = b"HTTP/1.1 101 Switching Protocols\r\nX-Pad: "
    head_8000 = pad + b"a" * (8000 - len(pad) - 4) + b"\r\n\r\n"
    refusal = ("error relay yalniz TLS ile destekleniyor; 'rel://127.0.0.1:1' duz metin (rel://)" + " " * 14 +
               "\u2014 rels:// kullanin (uretimde TLS'i Traefik sonlandirir)")
    expect(connect_once("rel://127.0.0.1:1"), refusal, "plain text refused")
    expect(connect_once("https://relay.invalid/"), "error not a ws url: https://relay.invalid/relay")
    expect(connect_once("rels://relay.invalid:x"), "error bad port")
    expect_prefix(connect_once("rels://relay.invalid"), "error resolve relay.invalid:443: ")
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    expect_prefix(connect_once("rels://127.0.0.1:%d" % port), "error tcp connect 127.0.0.1:%d: " % port)
    with Relay() as relay:
        expect_prefix(connect_once(relay.url(), ca=False), "error tls handshake: ", "untrusted certificate")
        expect(connect_once(relay.url()), "ok")
    table = [
        (["send:" + b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n".hex()], {}, "error ws upgrade failed: HTTP/1.1 200 OK"),
        (["send:" + (b"HTTP/1.1 101 X\r\nX: " + b"a" * 9000).hex(), "sleep:3"], {}, "error ws handshake response too large"),
        (["send:" + (head_8000 + auth_response()).hex(), "recv", "sleep:1"], {}, "ok"),
        (["close"], {}, "error connection closed during ws handshake"),
        ([up, "recv", "send:" + frame(b"\x01\x05").hex(), "sleep:1"], {},
         "error unexpected relay message type 5 before auth response"),
        ([up, "recv", "send:" + frame(b"\x02\x05").hex(), "sleep:1"], {}, "error bad relay header: [02, 05]"),
        ([up, "recv", "send:" + frame(b"\x03\xe8", 8).hex(), "sleep:1"], {}, "error relay sent WebSocket Close"),
        ([up, "recv", "sleep:3"], {"auth_ms": 500}, "error timeout waiting for relay reply"),
        ([up, "recv", "close"], {}, "error read frame header: "),
    ]
    for steps, extra, want in table:
        got = raw_attempt(steps, **extra)
        if want.endswith(": "):
            expect_prefix(got, want, str(steps)[:60])
        else:
            expect(got, want, str(steps)[:60])


def case_upgrade_request():
    for path, want_path in (("/", "/relay"), ("/x", "/x/relay")):
        with Relay("raw", ["sleep:1"]) as relay:
            connect_once(relay.url(path), auth_ms=300, attempt_ms=1500)
            text = relay.events("request")[0]["text"]
            m = re.fullmatch(r"GET %s HTTP/1\.1\r\nHost: 127\.0\.0\.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             r"Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\nSec-WebSocket-Version: 13\r\n"
                             r"User-Agent: Go-http-client/1\.1\r\n\r\n" % re.escape(want_path), text)
            if not m:
                raise AssertionError("upgrade request was %r" % text)


def case_auth_token():
    key = new_key()
    with Relay() as relay:
        for sig, payload, token in (("QUJD", "pl", "01414243706c"), ("QR==", "pl", "01706c"), ("", "tok", "01746f6b")):
            expect(connect_once(relay.url(), key=key, sig=sig, payload=payload), "ok")
            auth = relay.events("auth")[-1]
            expect(auth["token"], token, "token for signature %r" % sig)
            expect(auth["id"], peer_id(key), "own id")


def case_refusal():
    with Relay("refuse") as relay:
        expect(connect_once(relay.url()), "error relay sent WebSocket Close")


def case_pings_and_health():
    steps = ["send:" + UPGRADE_101.hex(), "recv", "send:" + frame(b"hi", 9).hex(), "recv",
             "send:" + auth_response().hex(), "send:" + frame(b"\x01\x05").hex(), "recv",
             "send:" + frame(b"yo", 9).hex(), "recv", "sleep:2"]
    with Relay("raw", steps) as relay:
        c = Client(relay.url(), new_key(), [])
        try:
            c.wait_for("relay: connected \\+ authed")
            deadline = time.time() + 5
            while time.time() < deadline and len(relay.events("frame")) < 4:
                time.sleep(0.05)
            frames = relay.events("frame")[:4]
            expect([(f["opcode"], f["data"][:4]) for f in frames],
                   [(2, "0106"), (10, "6869"), (2, "0105"), (10, "796f")], "auth, pong during auth, health reply, pong")
            expect(all(f["fin"] and f["masked"] for f in frames), True, "final and masked")
        finally:
            c.close()


def case_short_transport():
    peer = new_key()
    src = bytes.fromhex(peer_id(peer))
    steps = ["send:" + UPGRADE_101.hex(), "recv", "send:" + auth_response().hex(),
             "send:" + frame(b"\x01\x03" + src[:35]).hex(), "send:" + frame(b"\x01\x03" + src).hex(),
             "send:" + frame(b"\x01\x03" + src + b"data").hex(), "sleep:3"]
    with Relay("raw", steps) as relay:
        c = Client(relay.url(), new_key(), [peer], log="info,sivex_relay=trace")
        try:
            c.wait_for("relay rx: transport decode failed len=37")
            expect(c.receive(), (b"", c.proxies[peer]), "38 bytes: an empty datagram")
            expect(c.receive(), (b"data", c.proxies[peer]), "then the next one")
        finally:
            c.close()


def case_idle_limit():
    # Authenticated, then silent: the reader's per-frame limit ends the connection; back after 1 s.
    steps = ["send:" + UPGRADE_101.hex(), "recv", "send:" + auth_response().hex(), "sleep:30"]
    with Relay("raw", steps) as relay:
        c = Client(relay.url(), new_key(), [], idle_ms=700)
        try:
            c.wait_for("relay: connected \\+ authed")
            up = c.last_time
            c.wait_for("relay: disconnected; reconnecting")
            idle = c.last_time - up
            if not 0.6 < idle < 3:
                raise AssertionError("dropped after %.2fs of silence" % idle)
            down = c.last_time
            c.wait_for("relay: connected \\+ authed", count=2)
            if c.last_time - down < 0.9:
                raise AssertionError("reconnected before the 1 s back-off")
        finally:
            c.close()


def case_backoff():
    # A plain-text setting is never connected; the waits double.
    c = Client("rel://127.0.0.1:1", new_key(), [], backoff_ms=100)
    try:
        c.wait_for("relay: connect failed", count=5)
        times = [t for t, line in c.lines if "relay: connect failed" in line][:5]
        waits = [b - a for a, b in zip(times, times[1:])]
        for got, want in zip(waits, (0.1, 0.2, 0.4, 0.8)):
            if not want * 0.9 < got < want + 0.25:
                raise AssertionError("back-off waits %r" % waits)
        expect("duz metin (rel://)" in c.lines[-1][1], True, "the refusal is what is logged")
    finally:
        c.close()


def case_escaped_relay_text():
    # Relay-supplied text cannot forge log lines.
    steps = ["send:" + UPGRADE_101.hex(), "recv", "send:" + auth_response(b"a\nFAKE 1970 INFO x").hex(), "sleep:2"]
    with Relay("raw", steps) as relay:
        c = Client(relay.url(), new_key(), [])
        try:
            c.wait_for(r'using the dialled URL url=\S+ value="a\\nFAKE 1970 INFO x"$')
            expect([l for _, l in c.lines if l.startswith("FAKE")], [], "no forged line")
        finally:
            c.close()
    with Relay("raw", ["send:" + b"HTTP/1.1 400 \x1b[31mred\r\n\r\n".hex()]) as relay:
        c = Client(relay.url(), new_key(), [])
        try:
            line = c.wait_for("relay: connect failed.*").group(0)
            expect("\x1b" in line, False, "no raw escape character in the log")
            expect('\\u{1b}[31mred' in line, True, "escaped: " + line)
        finally:
            c.close()


def case_empty_instance():
    """An auth reply with no instance address: the client names the relay by the URL it dialled
    (what its Offers carry) and says so, and the connection carries traffic."""
    with Relay(extra=["--instance", ""]) as relay:
        a, b = connected_pair(relay)
        try:
            for c in (a, b):
                c.wait_for(r" WARN sivex_engine::relay_mgr: relay: no instance address in the auth reply; "
                           r"using the dialled URL url=%s$" % re.escape(relay.url()))
                c.wait_for(r'relay: connected \+ authed instance="%s"$' % re.escape(relay.url()))
            exchange_both_ways(a, b)
        finally:
            a.close()
            b.close()


def case_unreadable_instance():
    """An auth reply whose instance address no peer could dial (blank, cut by whitespace, bytes that
    are not text, not a relay URL): the client names the relay by the URL it dialled, as for no
    address, and logs what it was given."""
    cases = [
        (b"   ", r'"   "'),
        (b"rels://relay.test:443 ", r'"rels://relay.test:443 "'),
        (b"rels://relay\xff.test:443", '"rels://relay\ufffd.test:443"'),
        (b"relay.test:443", r'"relay.test:443"'),
    ]
    for instance, quoted in cases:
        steps = ["send:" + UPGRADE_101.hex(), "recv", "send:" + auth_response(instance).hex(), "sleep:2"]
        with Relay("raw", steps) as relay:
            c = Client(relay.url(), new_key(), [])
            try:
                c.wait_for(r" WARN sivex_engine::relay_mgr: relay: instance address in the auth reply does not read; "
                           r"using the dialled URL url=%s value=%s$" % (re.escape(relay.url()), re.escape(quoted)))
                c.wait_for(r'relay: connected \+ authed instance="%s"$' % re.escape(relay.url()))
            finally:
                c.close()


def case_redial_unnamed():
    """A relay with no instance address, then the settings name another one, also without: the
    second connection is named by its own dialled URL, never by the first."""
    url_file = os.path.join(TMP.name, "relay-url")
    with Relay(extra=["--instance", ""]) as first, Relay(extra=["--instance", ""]) as second:
        with open(url_file, "w") as f:
            f.write(first.url())
        c = Client("", new_key(), [], url_file=url_file)
        try:
            c.wait_for(r'relay: connected \+ authed instance="%s"$' % re.escape(first.url()))
            with open(url_file, "w") as f:
                f.write(second.url())
            first.stop()
            c.wait_for(r"using the dialled URL url=%s$" % re.escape(second.url()), timeout=15)
            c.wait_for(r'relay: connected \+ authed instance="%s"$' % re.escape(second.url()))
            expect(len([l for _, l in c.lines if "connected + authed" in l]), 2, "connections")
        finally:
            c.close()


def case_key_log():
    path = os.path.join(TMP.name, "keys.log")
    old = os.umask(0)
    try:
        with Relay() as relay:
            expect(connect_once(relay.url(), env={"SSLKEYLOGFILE": path, "SIVEX_LOG": "info"}), "ok")
    finally:
        os.umask(old)
    expect(oct(os.stat(path).st_mode & 0o777), oct(0o600), "key log file mode")
    expect("CLIENT_HANDSHAKE_TRAFFIC_SECRET" in open(path).read(), True, "NSS key log lines")
    expect("WARN sivex_relay::transport: TLS key logging is on" in connect_once.output, True, "the warning")


run_cases({name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}, sys.argv)
