"""The web UI's API over real sockets, from the namespaces webui_api.sh made.

Usage: webui_api.py DIR  (run by webui_api.sh; DIR holds env.json with the
namespace names, addresses, ports and the servers' pids)

Server A (no password) and server B (password) run in namespace S. Clients
connect from L (the LAN), O (a network on the overlay interface) and L with a
source routed from elsewhere ("other"). After every case the server that took
it must still answer.
"""
import base64
import ctypes
import json
import os
import resource
import socket
import sys
import time

DIR = sys.argv[1]
ENV = json.load(open(os.path.join(DIR, "env.json")))
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
HOME_NS = os.open("/proc/self/ns/net", os.O_RDONLY)


def sock_in(ns, src=None, timeout=5.0):
    """A TCP socket made inside network namespace `ns` (None: S's view is not
    needed; the test process stays in its own namespace otherwise)."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        s = socket.socket()
        s.settimeout(timeout)
        if src:
            s.bind((src, 0))
    finally:
        libc.setns(HOME_NS, CLONE_NEWNET)
        os.close(fd)
    return s


SOURCES = {
    "lan": (ENV["L"], None, ENV["lan_addr"]),
    "other": (ENV["L"], ENV["other_src"], ENV["lan_addr"]),
    "overlay": (ENV["O"], None, ENV["overlay_addr"]),
    "overlay-to-lan": (ENV["O"], None, ENV["lan_addr"]),
    "loopback": (ENV["S"], None, "127.0.0.1"),
}


def connect(port, source="lan"):
    ns, src, dst = SOURCES[source]
    s = sock_in(ns, src)
    s.connect((dst, port))
    return s


def recv_all(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def exchange(port, raw, source="lan"):
    s = connect(port, source)
    s.sendall(raw)
    out = recv_all(s)
    s.close()
    return out


def request(port, method, path, headers=(), body=b"", source="lan"):
    host = SOURCES[source][2]
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
    for h in headers:
        head += h + "\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return exchange(port, head.encode() + b"\r\n" + body, source)


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode(), body


def basic(user_pass):
    return "Authorization: Basic " + base64.b64encode(user_pass.encode()).decode()


A, B = ENV["port_open"], ENV["port_pw"]
PW = ENV["password"]
GOOD = basic("anyone:" + PW)
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"
UNAUTHORIZED = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"sivex\"\r\nContent-Length: 23\r\n"
                b"Connection: close\r\n\r\nauthentication required")
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden"
TOO_LARGE = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
             b"Connection: close\r\n\r\nrequest body too large")
OK_JSON = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}"


def uci_log():
    with open(os.path.join(ENV["uci_dir"], ".log")) as f:
        return [json.loads(line) for line in f]


def committed():
    with open(os.path.join(ENV["uci_dir"], "sivex")) as f:
        return f.read()


def reloads():
    try:
        with open(ENV["init_log"]) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def status_json(port=A, headers=()):
    head, body = split(request(port, "GET", "/api/status", headers))
    assert head.startswith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), head
    return json.loads(body)


results = {"passed": 0, "failed": 0}


def case(name, port=A):
    def wrap(fn):
        try:
            fn()
            # The server that took the case serves the next request as before.
            status_json(port, (GOOD,) if port == B else ())
            results["passed"] += 1
            print(f"ok   {name}", flush=True)
        except Exception as e:  # noqa: BLE001 - report every case, then fail
            results["failed"] += 1
            print(f"FAIL {name}: {e!r}", flush=True)
        return fn
    return wrap


@case("page at / and /index.html")
def _():
    for path in ("/", "/index.html"):
        head, body = split(request(A, "GET", path))
        assert head.startswith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"), head
        assert f"Content-Length: {len(body)}\r\n" in head + "\r\n", head
        assert "Router management — status &amp; configuration" in body.decode()


@case("status with live handshakes")
def _():
    s = status_json()
    assert s == {"state": "connected", "address": "100.64.0.1/16", "peer_count": 2, "connected_peers": 1,
                 "relay_connected": False, "iface_up": True, "iface": ENV["iface"], "age_secs": s["age_secs"]}, s
    assert 4 <= s["age_secs"] <= 60, s
    assert list(s) == ["state", "address", "peer_count", "connected_peers", "relay_connected", "iface_up",
                       "iface", "age_secs"]


@case("status when wg fails")
def _():
    open(os.path.join(DIR, "wg-fails"), "w").close()
    try:
        s = status_json()
        assert (s["iface_up"], s["connected_peers"]) == (False, 0), s
    finally:
        os.unlink(os.path.join(DIR, "wg-fails"))


@case("settings document")
def _():
    head, body = split(request(A, "GET", "/api/config"))
    assert head.startswith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), head
    assert body == (b'{"enabled":"1","management_url":"https://mesh.example:443","hostname":"","log_level":"info",'
                    b'"web_enabled":"1","web_port":"8088","setup_key_set":true,"web_password_set":false}'), body


@case("unknown routes and methods")
def _():
    for method, path in (("GET", "/api/status?x=1"), ("HEAD", "/"), ("DELETE", "/api/config"),
                         ("GET", "/nope"), ("POST", "/api/status")):
        assert request(A, method, path) == NOT_FOUND, (method, path)


@case("sources without a password")
def _():
    assert request(A, "GET", "/api/status", source="loopback").startswith(b"HTTP/1.1 200 OK\r\n")
    for source in ("overlay", "overlay-to-lan", "other"):
        assert request(A, "GET", "/api/status", source=source) == FORBIDDEN, source
        assert request(A, "POST", "/api/config", body=b"hostname=x", source=source) == FORBIDDEN, source
        # Decided at accept: a client that sends nothing is refused at once, holding no slot.
        silent = connect(A, source)
        silent.settimeout(2)
        assert recv_all(silent) == FORBIDDEN, source
        silent.close()


@case("credentials", port=B)
def _():
    assert request(B, "GET", "/") == UNAUTHORIZED
    good_b64 = base64.b64encode(("u:" + PW).encode()).decode()
    for header in ("Authorization: basic " + good_b64, basic("u:wrong"), basic("u:" + PW[:-1]), basic(PW),
                   "Authorization: Basic " + good_b64[:4] + "*" + good_b64[4:],
                   "Authorization: Basic " + good_b64 + "\r\nAuthorization: Basic " + base64.b64encode(b"u:x").decode()):
        assert request(B, "GET", "/api/status", (header,)) == UNAUTHORIZED, header
    lenient = good_b64[:3] + "==" + good_b64[3:] + "=="
    for header in (GOOD, basic(":" + PW), basic("root:" + PW), "Authorization: Basic " + lenient):
        assert request(B, "GET", "/api/status", (header,)).startswith(b"HTTP/1.1 200 OK\r\n"), header
    # With a password every source may try.
    for source in ("overlay", "other"):
        assert request(B, "GET", "/api/status", (GOOD,), source=source).startswith(b"HTTP/1.1 200 OK\r\n"), source
        assert request(B, "GET", "/api/status", source=source) == UNAUTHORIZED, source
    assert request(B, "GET", "/nope", (GOOD,)) == NOT_FOUND


HEAD_TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
                  b"Connection: close\r\n\r\nrequest headers too large")


@case("oversize head gets 431")
def _():
    s = connect(A)
    s.sendall(b"GET / HTTP/1.1\r\nX: " + b"a" * 70000)
    s.shutdown(socket.SHUT_WR)
    assert recv_all(s) == HEAD_TOO_LARGE
    s.close()
    # A head just under the limit is served, and so is one at it with a form right behind it.
    assert request(A, "GET", "/api/status", ("X: " + "a" * 65000,)).startswith(b"HTTP/1.1 200 OK\r\n")
    head = b"POST /api/config HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: 7\r\nX: " % (ENV["lan_addr"].encode(), A)
    head += b"a" * (65536 - len(head))
    assert exchange(A, head + b"\r\n\r\nbogus=1") == OK_JSON


@case("a head of bare LFs gets 400 at once")
def _():
    s = connect(A)
    s.settimeout(3)  # well before the 10 s read bound
    s.sendall(b"GET /api/status HTTP/1.1\nHost: x\n\n")
    assert recv_all(s).startswith(b"HTTP/1.1 400 Bad Request\r\n")
    s.close()


@case("oversize body is refused and applies nothing")
def _():
    before = len(uci_log())
    body = b"hostname=" + b"h" * 70000
    reply = exchange(A, b"POST /api/config HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:1000])
    assert reply == TOO_LARGE, reply
    assert len(uci_log()) == before


@case("cross-site POST is refused, same-origin and Origin-less are served")
def _():
    before = len(uci_log())
    host = f"{ENV['lan_addr']}:{A}"
    for origin in ("http://evil.example", "null", f"https://{host}"):
        assert request(A, "POST", "/api/config", (f"Origin: {origin}",), b"hostname=evil") == FORBIDDEN, origin
    # A public name rebound to the router: Origin and Host agree, the name is not local.
    rebound = exchange(A, b"POST /api/config HTTP/1.1\r\nHost: evil.example:8088\r\nOrigin: http://evil.example:8088\r\n"
                          b"Content-Length: 13\r\n\r\nhostname=evil")
    assert rebound == FORBIDDEN, rebound
    assert len(uci_log()) == before
    assert request(A, "POST", "/api/config", (f"Origin: http://{host}",), b"bogus=1") == OK_JSON
    assert request(A, "POST", "/api/config", (), b"bogus=1") == OK_JSON
    assert len(uci_log()) == before  # nothing known: no uci at all


@case("settings: named non-empty options in body order, commit, reload a second later")
def _():
    before = len(uci_log())
    sent = time.time()
    assert request(A, "POST", "/api/config", (), b"setup_key=&web_password=&hostname=r1&log_level=debug") == OK_JSON
    assert uci_log()[before:] == [["uci", "set", "sivex.main.hostname=r1"], ["uci", "set", "sivex.main.log_level=debug"],
                                  ["uci", "commit", "sivex"]], uci_log()[before:]
    assert "option hostname 'r1'" in committed(), committed()
    deadline = time.time() + 4
    while not reloads() and time.time() < deadline:
        time.sleep(0.05)
    assert len(reloads()) == 1 and reloads()[0][1:] == ["reload"], reloads()
    assert 0.9 <= float(reloads()[0][0]) - sent <= 3.0, (reloads(), sent)


@case("a form cut short or of unknown length applies nothing", port=B)
def _():
    before = len(uci_log())
    host = f"Host: {ENV['lan_addr']}:{B}\r\n{GOOD}\r\n"
    # The client closes its side with 13 of 40 declared bytes sent.
    s = connect(B, "lan")
    s.sendall(f"POST /api/config HTTP/1.1\r\n{host}Content-Length: 40\r\n\r\nhostname=cutA".encode())
    s.shutdown(socket.SHUT_WR)
    cut = recv_all(s)
    s.close()
    assert cut.startswith(b"HTTP/1.1 400 Bad Request\r\n"), cut
    for framing, status in (("Transfer-Encoding: chunked\r\n\r\nd\r\nhostname=cutB\r\n0\r\n\r\n", b"411 Length Required"),
                            ("Content-Length: 13, 13\r\n\r\nhostname=cutC", b"400 Bad Request"),
                            ("Content-Length: 13\r\nContent-Length: 12\r\n\r\nhostname=cutD", b"400 Bad Request")):
        reply = exchange(B, f"POST /api/config HTTP/1.1\r\n{host}{framing}".encode())
        assert reply.startswith(b"HTTP/1.1 " + status + b"\r\n"), (framing, reply)
    assert len(uci_log()) == before, uci_log()[before:]


def json_error(status, error):
    body = json.dumps({"ok": False, "error": error}, separators=(",", ":")).encode()
    return (b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % (status.encode(), len(body))) + body


def uci_fault(name, on):
    path = os.path.join(ENV["uci_faults"], name)
    if on:
        open(path, "w").close()
    else:
        os.unlink(path)


def staged():
    """The stored settings as uci reads them now, staged changes included."""
    return split(request(A, "GET", "/api/config"))[1]


@case("settings: a failing uci set replies 500, commits nothing and drops what it staged")
def _():
    shown = staged()
    before, text = len(uci_log()), committed()
    reply = request(A, "POST", "/api/config", (), b"enabled=0&hostname=FAILME&log_level=trace")
    assert reply == json_error("500 Internal Server Error", "uci set hostname failed (exit status: 1)"), reply
    assert uci_log()[before:] == [["uci", "set", "sivex.main.enabled=0"], ["uci", "set", "sivex.main.hostname=FAILME"],
                                  ["uci", "revert", "sivex"]], uci_log()[before:]
    assert committed() == text
    assert staged() == shown
    time.sleep(1.3)
    assert len(reloads()) == 1, reloads()


@case("settings: a failed commit replies 500 and reloads nothing")
def _():
    shown = staged()
    before, text = len(uci_log()), committed()
    uci_fault("commit_sivex", True)
    try:
        reply = request(A, "POST", "/api/config", (), b"hostname=lost")
    finally:
        uci_fault("commit_sivex", False)
    assert reply == json_error("500 Internal Server Error", "uci commit sivex failed (exit status: 1): uci: I/O error"), reply
    assert uci_log()[before:] == [["uci", "set", "sivex.main.hostname=lost"], ["uci", "revert", "sivex"]], \
        uci_log()[before:]
    assert committed() == text
    assert staged() == shown
    time.sleep(1.3)
    assert len(reloads()) == 1, reloads()


@case("settings: a uci that cannot read them is a 503 that says why, not empty settings")
def _():
    uci_fault("show_sivex.main", True)
    try:
        reply = request(A, "GET", "/api/config")
    finally:
        uci_fault("show_sivex.main", False)
    assert reply == json_error("503 Service Unavailable",
                               "uci show sivex.main failed (exit status: 1): uci: I/O error"), reply
    assert b'"management_url":"https://mesh.example:443"' in staged()


def idle_crowd(port, headers):
    """40 idle clients, silent or with a head that never ends, then a request: it is served at
    once, the 25 that waited longest were closed to make room, the newest 15 are still held.
    Returns those 15 and when they were opened."""
    opened = time.monotonic()
    idle = []
    for i in range(40):
        s = connect(port)
        if i % 2:
            s.sendall(b"GET /api/status HTTP/1.1\r\nX: ")
        idle.append(s)
    started = time.monotonic()
    reply = request(port, "GET", "/api/status", headers)
    took = time.monotonic() - started
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply
    assert took < 2.0, f"the request waited {took:.1f} s"
    for i, s in enumerate(idle[:25]):
        s.settimeout(3)
        assert recv_all(s) == b"", f"idle client {i} got a reply"
        s.close()
    for i, s in enumerate(idle[25:], 25):
        s.settimeout(0.1)
        try:
            got = s.recv(1)
            raise AssertionError(f"idle client {i} was closed early ({got!r})")
        except socket.timeout:
            pass
    return idle[25:], opened


TIMED_OUT = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
             b"Connection: close\r\n\r\nrequest timed out")


@case("40 idle connections do not hold a password-less server; the rest end at 10 s, a begun head "
      "told it timed out")
def _():
    held, opened = idle_crowd(A, ())
    left = 10.6 - (time.monotonic() - opened)
    if left > 0:
        time.sleep(left)
    for i, s in enumerate(held, 25):
        s.settimeout(3)
        assert recv_all(s) == (TIMED_OUT if i % 2 else b""), i
        s.close()
    assert time.monotonic() - opened < 13.5
    assert "request timed out" in open(os.path.join(DIR, "server-a.log")).read()


@case("40 idle connections do not hold a server with a password", port=B)
def _():
    held, _ = idle_crowd(B, (GOOD,))
    for s in held:
        s.close()


@case("a failing accept pauses instead of spinning")
def _():
    pid = ENV["pid_open"]
    used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    free = min(n for n in range(len(used) + 1) if n not in used)
    old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    log = os.path.join(DIR, "server-a.log")
    warned = open(log).read().count("web accept failed")
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (free, old[1]))
    try:
        s = connect(A)
        time.sleep(1.0)
        failures = open(log).read().count("web accept failed") - warned
        assert 3 <= failures <= 15, failures
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
    s.sendall(b"GET /api/status HTTP/1.1\r\n\r\n")
    assert recv_all(s).startswith(b"HTTP/1.1 200 OK\r\n")


print(f"{results['passed']} passed, {results['failed']} failed")
sys.exit(1 if results["failed"] else 0)
