"""`sivex login` end to end, by the device code and by the browser: the real binary against the fake
management service and the fake identity provider (HTTPS, trusted through SSL_CERT_FILE); headless
Chromium plays the user's browser.

usage: test_sso_login.py SIVEX [case ...]
"""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_idp import FakeIdp, closed_port  # noqa: E402
from fake_mgmt import FakeManagement  # noqa: E402
from harness import expect, load_pb, make_test_pki, run_cases, tempdir  # noqa: E402

SIVEX = sys.argv.pop(1)
TMP = tempdir()
pb = load_pb(TMP.name)
PKI = make_test_pki(TMP.name)


def pending(n=1):
    return [(400, {"error": "authorization_pending"})] * n


def seed(config, token):
    """A configuration that already holds a refresh token, as after an earlier login."""
    with open(config, "w") as f:
        json.dump({"management_url": "http://127.0.0.1:1", "private_key": KEY, "sso_refresh_token": token}, f)


KEY = "YAnz+B4NZHcW0a9uIbnBWTYLtiF+E+2Te3YFkSZUxk8="


def login(idp_script, device_reply=None, provider=None, device_status=200, stored=None):
    """Runs one login; returns (exit status, stdout, stderr, idp, mgmt, config path)."""
    idp = FakeIdp(*PKI["server"])
    idp.token_script = list(idp_script)
    if device_reply:
        idp.device_reply = (device_status, device_reply)
    idp_port = idp.start()
    mgmt = FakeManagement(pb)
    mgmt.device_config = provider or {
        "client_id": "sivex cli", "audience": "api", "scope": "openid profile",
        "device_auth_endpoint": "https://localhost:%d/device/authorize" % idp_port,
        "token_endpoint": "https://localhost:%d/token" % idp_port,
    }
    port = mgmt.start()
    workdir = tempdir()
    config = os.path.join(workdir.name, "config.json")
    if stored:
        seed(config, stored)
    env = dict(os.environ, SSL_CERT_FILE=PKI["ca"])
    try:
        p = subprocess.run([SIVEX, "--config", config, "login", "--management-url", "http://127.0.0.1:%d" % port,
                            "--hostname", "router-1"], capture_output=True, text=True, env=env, timeout=40)
    finally:
        idp.stop()
        mgmt.stop()
    login.keep = workdir  # the config outlives the call
    return p.returncode, p.stdout, p.stderr, idp, mgmt, config


def slow_down_then_success():
    code, out, err, idp, mgmt, config = login(
        pending(2) + [(400, {"error": "slow_down"}), (200, {"access_token": "AT-1", "refresh_token": "RT-1"})],
        device_reply={"device_code": "DC-1", "user_code": "WDJB-\x1b[31mMJHT", "interval": 1, "expires_in": 60,
                      "verification_uri": "https://idp.test/device",
                      "verification_uri_complete": "https://idp.test/device?c=WDJB"})
    expect(code, 0, "exit status; stderr: %s" % err)
    logs = [line for line in out.splitlines(True) if re.match(r"\d{4}-\d\d-\d\dT", line)]
    if not any("INFO sivex: sso: starting device-flow login mgmt=http://127.0.0.1:" in line for line in logs):
        raise AssertionError("no start line in %r" % logs)
    out = "".join(line for line in out.splitlines(True) if line not in logs)
    expect(out, "\nTo authenticate, open this URL in a browser:\n\n    https://idp.test/device?c=WDJB\n\n"
                "and enter the code:  WDJB-\\u{1b}[31mMJHT\n\nWaiting for you to complete login in the browser ...\n"
                "\n✓ Registered. You can now run `sivex up` (no setup key needed).\n", "stdout")
    device = idp.forms("/device/authorize")
    expect(device, [{"client_id": "sivex cli", "scope": "openid profile offline_access", "audience": "api"}],
           "device request")
    polls = [r for r in idp.requests if r[0] == "/token"]
    expect(len(polls), 4, "polls")
    expect(polls[0][4], "grant_type=urn:ietf:params:oauth:grant-type:device_code&device_code=DC-1"
                        "&client_id=sivex%20cli", "poll body")
    t = [r[2] for r in polls]
    gaps = [b - a for a, b in zip(t, t[1:])]
    if not (all(0.9 <= g < 3 for g in gaps[:2]) and 5.9 <= gaps[2] < 8):
        raise AssertionError("poll gaps %s: 1 s twice, then 6 s after slow_down" % gaps)
    got = mgmt.logins[-1]
    expect((got["setup_key"], got["jwt_token"], got["hostname"]), ("", "AT-1", "router-1"), "Login")
    with open(config) as f:
        expect(json.load(f).get("sso_refresh_token"), "RT-1", "stored refresh token")
    expect(stat.S_IMODE(os.stat(config).st_mode), 0o600, "config mode")


def endings():
    quick = {"device_code": "DC-1", "user_code": "U", "verification_uri": "https://idp.test/d", "interval": 1}
    for script, reply, want in [
        ([(403, {"error": "access_denied"})], quick, "login was denied"),
        ([(400, {"error": "expired_token"})], quick, "the login code expired before you finished — run login again"),
        (pending(), dict(quick, interval=2, expires_in=1), "device authorization timed out — login not completed in time"),
        ([], {"device_code": "DC-1", "user_code": "U"}, "device-code response missing verification URI"),
    ]:
        code, out, err, idp, mgmt, config = login(script, device_reply=reply)
        expect(code, 1, "exit status for " + want)
        if "SSO login" not in err or want not in err:
            raise AssertionError("stderr %r lacks %r" % (err, want))
        expect(mgmt.logins, [], "no registration after: " + want)
        with open(config) as f:
            expect(json.load(f).get("sso_refresh_token"), None, "nothing stored after: " + want)


def hostile_intervals():
    """Whatever interval the provider names, the login ends at its deadline (3 s here)."""
    for interval, polls in [(2, 1), (100000, 0), (9223372036854775807, 0), (18446744073709551615, 0)]:
        reply = {"device_code": "DC-1", "user_code": "U", "verification_uri": "https://idp.test/d",
                 "interval": interval, "expires_in": 3}
        started = time.monotonic()
        code, out, err, idp, mgmt, config = login(pending(), device_reply=reply)
        took = time.monotonic() - started
        what = "interval %d" % interval
        expect(code, 1, "exit status for %s; stderr %r" % (what, err))
        if "device authorization timed out — login not completed in time" not in err:
            raise AssertionError("%s: stderr %r" % (what, err))
        expect(len(idp.forms("/token")), polls, "polls with " + what)
        if not 2.5 <= took < 15:
            raise AssertionError("%s: login took %.1f s, the deadline is 3 s" % (what, took))


RAW_CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


def hostile_texts():
    """Text from the provider or from any local client reaches the error report escaped."""
    quick = {"device_code": "DC-1", "user_code": "U", "verification_uri": "https://idp.test/d", "interval": 1}

    def provider_error():
        return login([(400, {"error": "\u001b]0;X\u0007\u001b[2J"})], device_reply=quick)[:3]

    def unavailable_body():
        return login([], device_reply="down\x1b[2J\u009b", device_status=503)[:3]

    def redirect_error():
        run = BrowserLogin()
        run.url()
        get(run.port, "GET /cb?error=%1b]0;X%07%1b[2J%e2%80%ae%c2%9b HTTP/1.1\r\n\r\n")
        return run.finish()

    for source, want in [
        (provider_error, "authorization failed: \\u{1b}]0;X\\u{7}\\u{1b}[2J\n"),
        (unavailable_body, "device authorization endpoint returned HTTP 503: down\\u{1b}[2J\\u{9b}\n"),
        (redirect_error, "authorization denied: \\u{1b}]0;X\\u{7}\\u{1b}[2J\\u{202e}\\u{9b}\n"),
    ]:
        code, out, err = source()
        expect(code, 1, "exit status of %s; stderr %r" % (source.__name__, err))
        if want not in err or not err.startswith("Error: SSO login\n"):
            raise AssertionError("%s: stderr %r lacks %r" % (source.__name__, err, want))
        if RAW_CONTROLS.search(err) or RAW_CONTROLS.search(out):
            raise AssertionError("%s: raw control in stdout %r or stderr %r" % (source.__name__, out, err))


def no_refresh_token():
    code, out, err, idp, mgmt, config = login([(200, {"access_token": "AT-2"})])
    expect(code, 0, "exit status; stderr: %s" % err)
    expect(mgmt.logins[-1]["jwt_token"], "AT-2", "registered")
    with open(config) as f:
        expect(json.load(f).get("sso_refresh_token"), None, "no token stored")


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def chromium_dom(url):
    """The DOM of the page the browser ends on after opening `url` (redirects followed)."""
    profile = tempdir()
    p = subprocess.run(["/usr/bin/chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile.name,
                                                                 "--dump-dom", url],
                       capture_output=True, text=True, timeout=60)
    profile.cleanup()
    return p.stdout


def get(port, request, send=True):
    """One raw request to the listener; returns the whole reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request.encode())
        out = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return out.decode()
            out += piece


class BrowserLogin:
    """A `login` whose management service offers the browser flow; it runs until `finish`."""

    def __init__(self, mode="ok", pkce=None, token_script=None, stored=None):
        self.idp = FakeIdp(*PKI["server"])
        self.idp.authorize_mode = mode
        self.idp.token_script = token_script or [(200, {"access_token": "AT-7", "refresh_token": "RT-7"})]
        idp_port = self.idp.start()
        auth_port = self.idp.start_authorize()
        self.port = closed_port()
        self.mgmt = FakeManagement(pb)
        self.mgmt.pkce_config = pkce or {
            "client_id": "sivex web", "audience": "api", "scope": "openid profile",
            "authorization_endpoint": "http://127.0.0.1:%d/authorize" % auth_port,
            "token_endpoint": "https://localhost:%d/token" % idp_port,
            "redirect_urls": ["ftp://localhost/cb", "http://localhost:%d/cb" % self.port],
        }
        self.mgmt.device_config = {"client_id": "dev", "device_auth_endpoint": "https://localhost:%d/device/authorize"
                                   % idp_port, "token_endpoint": "https://localhost:%d/token" % idp_port}
        mport = self.mgmt.start()
        self.workdir = tempdir()
        self.config = os.path.join(self.workdir.name, "config.json")
        if stored:
            seed(self.config, stored)
        env = dict(os.environ, SSL_CERT_FILE=PKI["ca"])
        self.proc = subprocess.Popen([SIVEX, "--config", self.config, "login", "--management-url",
                                      "http://127.0.0.1:%d" % mport, "--hostname", "router-2"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.out = []
        self.shown = threading.Event()
        self.err = []
        self.drains = [threading.Thread(target=self._drain, args=(stream, lines), daemon=True)
                       for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.drains:
            t.start()

    def _drain(self, stream, lines):
        for line in stream:
            lines.append(line)
            if line.startswith("    "):
                self.shown.set()

    def url(self):
        """The authorization URL once the prompt shows it."""
        if not self.shown.wait(20):
            raise AssertionError("no URL; stdout %r stderr %r" % (self.out, self.err))
        return next(line for line in self.out if line.startswith("    ")).strip()

    def finish(self):
        try:
            self.proc.wait(timeout=40)
            for t in self.drains:
                t.join(5)
        finally:
            self.proc.kill()
            self.idp.stop()
            self.mgmt.stop()
        return self.proc.returncode, "".join(self.out), "".join(self.err)


def browser_success():
    run = BrowserLogin()
    url = run.url()
    # A page elsewhere sends a forged denial, and a client connects without a word: neither ends the login.
    silent = socket.create_connection(("127.0.0.1", run.port))
    forged = get(run.port, "GET /cb?error=access_denied&state=forged HTTP/1.1\r\n\r\n")
    if "Güvenlik doğrulaması başarısız." not in forged:
        raise AssertionError("forged denial got %r" % forged[:300])
    dom = chromium_dom(url)
    silent.close()
    code, out, err = run.finish()
    expect(code, 0, "exit status; stderr: %s" % err)
    for text in ("Giriş başarılı", "Sivex VPN bağlandı.", "Bu pencereyi kapatabilirsiniz."):
        if text not in dom:
            raise AssertionError("result page lacks %r: %r" % (text, dom[:500]))
    asked = run.idp.authorizations[0]
    state = asked["state"]
    expect((len(asked["code_challenge"]), len(state), re.fullmatch(r"[A-Za-z0-9_-]{22}", state) is not None),
           (43, 22, True), "challenge and state")
    expect(url, "http://127.0.0.1:%d/authorize?response_type=code&client_id=sivex%%20web"
                "&redirect_uri=http%%3A%%2F%%2Flocalhost%%3A%d%%2Fcb&code_challenge=%s&code_challenge_method=S256"
                "&scope=openid%%20profile%%20offline_access&state=%s&audience=api&prompt=login"
           % (int(urllib.parse.urlsplit(url).port), run.port, asked["code_challenge"], state), "authorization URL")
    shown = "".join(line for line in out.splitlines(True) if not re.match(r"\d{4}-\d\d-\d\dT", line))
    expect(shown, "\nTo authenticate, open this URL in a browser:\n\n    %s\n\nand enter the code:  \n\n"
                  "Waiting for you to complete login in the browser ...\n"
                  "\n✓ Registered. You can now run `sivex up` (no setup key needed).\n" % url, "stdout")
    exchange = run.idp.forms("/token")
    expect([f["grant_type"] for f in exchange], ["authorization_code"], "token requests")
    expect(exchange[0]["redirect_uri"], "http://localhost:%d/cb" % run.port, "redirect_uri sent")
    expect(run.idp.forms("/device/authorize"), [], "no device request")
    expect(run.mgmt.calls["GetDeviceAuthorizationFlow"], 0, "device settings not asked")
    got = run.mgmt.logins[-1]
    expect((got["setup_key"], got["jwt_token"], got["hostname"]), ("", "AT-7", "router-2"), "Login")
    with open(run.config) as f:
        expect(json.load(f).get("sso_refresh_token"), "RT-7", "stored refresh token")
    expect(stat.S_IMODE(os.stat(run.config).st_mode), 0o600, "config mode")


def browser_refusals():
    for mode, script, page, want in [
        ("wrong_state", None, "Güvenlik doğrulaması başarısız.",
         "state mismatch on redirect (possible CSRF) — login aborted"),
        ("deny", None, "Kimlik doğrulama reddedildi.", "authorization denied: access_denied"),
        # The browser has its success page before the exchange, whatever the exchange yields.
        ("ok", [(400, {"error": "invalid_request"})], "Sivex VPN bağlandı.", "token exchange failed: invalid_request"),
        ("ok", [(502, "<html>bad gateway</html>")], "Sivex VPN bağlandı.",
         "token exchange failed: non-JSON token response (HTTP 502)"),
    ]:
        run = BrowserLogin(mode, token_script=script)
        dom = chromium_dom(run.url())
        code, out, err = run.finish()
        expect(code, 1, "exit status for " + want)
        if page not in dom:
            raise AssertionError("%s: page %r" % (want, dom[:400]))
        texts = ("SSO login", want) + (() if script else ("waiting for the browser login redirect",))
        for text in texts:
            if text not in err:
                raise AssertionError("%s: stderr %r lacks %r" % (mode, err, text))
        expect(len(run.idp.forms("/token")), 1 if script else 0, "token requests after " + want)
        expect(run.mgmt.logins, [], "no registration after " + want)
        with open(run.config) as f:
            expect(json.load(f).get("sso_refresh_token"), None, "nothing stored after " + want)


def empty_refresh_token():
    """A provider that writes the refresh token empty: no token, so the one stored before stays, by
    either flow."""
    reply = [(200, {"access_token": "AT-E", "refresh_token": ""})]
    code, out, err, idp, mgmt, config = login(reply, stored="RT-OLD")
    expect((code, mgmt.logins[-1]["jwt_token"]), (0, "AT-E"), "device flow; stderr: %s" % err)
    with open(config) as f:
        expect(json.load(f).get("sso_refresh_token"), "RT-OLD", "device flow: stored token")
    run = BrowserLogin(token_script=reply, stored="RT-OLD")
    # The browser's part: the sign-in page redirects to the listener, which ends the wait.
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(run.url(), timeout=20) as page:
        page.read()
    code, out, err = run.finish()
    expect((code, run.mgmt.logins[-1]["jwt_token"]), (0, "AT-E"), "browser flow; stderr: %s" % err)
    expect([f["grant_type"] for f in run.idp.forms("/token")], ["authorization_code"], "browser flow taken")
    with open(run.config) as f:
        expect(json.load(f).get("sso_refresh_token"), "RT-OLD", "browser flow: stored token")


def browser_choice():
    """Which flow runs for which browser-flow settings, and the one that ends the login itself."""
    for pkce, want in [
        ("unimplemented", "device"),
        ({"client_id": "x", "token_endpoint": "https://localhost:1/token",
          "redirect_urls": ["http://localhost:1/cb"]}, "device"),
        ({"client_id": "x", "authorization_endpoint": "http://127.0.0.1:1/authorize",
          "token_endpoint": "https://localhost:1/token"}, "device"),
        ({"client_id": "x", "authorization_endpoint": "http://127.0.0.1:1/authorize",
          "redirect_urls": ["http://localhost:1/cb"]}, "provider config has no authorization / token endpoint"),
    ]:
        run = BrowserLogin(pkce=pkce, token_script=[(200, {"access_token": "AT-D"})])
        code, out, err = run.finish()
        expect(run.mgmt.calls["GetPKCEAuthorizationFlow"], 1, "browser settings asked first")
        if want == "device":
            expect((code, run.mgmt.logins[-1]["jwt_token"]), (0, "AT-D"), "device login for %r; %s" % (pkce, err))
            expect(len(run.idp.forms("/device/authorize")), 1, "device request")
            if "rror" in err:
                raise AssertionError("the fall-back said something: %r" % err)
        else:
            expect(code, 1, "exit status")
            if want not in err:
                raise AssertionError("stderr %r lacks %r" % (err, want))
            expect((run.mgmt.calls["GetDeviceAuthorizationFlow"], run.idp.requests), (0, []), "no device flow")


run_cases({"slow_down_then_success": slow_down_then_success, "endings": endings,
           "no_refresh_token": no_refresh_token, "hostile_intervals": hostile_intervals,
           "hostile_texts": hostile_texts, "browser_success": browser_success,
           "browser_refusals": browser_refusals, "browser_choice": browser_choice,
           "empty_refresh_token": empty_refresh_token}, sys.argv)
