"""`sivex login` end to end by the device code: the real binary against the fake management service
and the fake identity provider (HTTPS, trusted through SSL_CERT_FILE).

usage: test_sso_login.py SIVEX [case ...]
"""
import json
import os
import re
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_idp import FakeIdp  # noqa: E402
from fake_mgmt import FakeManagement  # noqa: E402
from harness import expect, load_pb, make_test_pki, run_cases, tempdir  # noqa: E402

SIVEX = sys.argv.pop(1)
TMP = tempdir()
pb = load_pb(TMP.name)
PKI = make_test_pki(TMP.name)


def pending(n=1):
    return [(400, {"error": "authorization_pending"})] * n


def login(idp_script, device_reply=None, provider=None):
    """Runs one login; returns (exit status, stdout, stderr, idp, mgmt, config path)."""
    idp = FakeIdp(*PKI["server"])
    idp.token_script = list(idp_script)
    if device_reply:
        idp.device_reply = (200, device_reply)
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
                "and enter the code:  WDJB-[31mMJHT\n\nWaiting for you to complete login in the browser ...\n"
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


def no_refresh_token():
    code, out, err, idp, mgmt, config = login([(200, {"access_token": "AT-2"})])
    expect(code, 0, "exit status; stderr: %s" % err)
    expect(mgmt.logins[-1]["jwt_token"], "AT-2", "registered")
    with open(config) as f:
        expect(json.load(f).get("sso_refresh_token"), None, "no token stored")


run_cases({"slow_down_then_success": slow_down_then_success, "endings": endings,
           "no_refresh_token": no_refresh_token}, sys.argv)
