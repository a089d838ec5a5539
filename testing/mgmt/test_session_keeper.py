"""Session-keeper renewals against the fake management service and the fake identity provider:
rotation, rejection, retry, a token a concurrent `login` stored meanwhile, a rotation the file could
not take at once, and a provider that sends an empty refresh token.

usage: test_session_keeper.py DRIVER [case ...]
"""
import base64
import json
import os
import re
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_idp import FakeIdp  # noqa: E402
from fake_mgmt import FakeManagement  # noqa: E402
from harness import Driver, expect, load_pb, make_test_pki, run_cases, tempdir  # noqa: E402

DRIVER = sys.argv.pop(1)
TMP = tempdir()
pb = load_pb(TMP.name)
PKI = make_test_pki(TMP.name)
os.environ["SSL_CERT_FILE"] = PKI["ca"]
REJECTED = "the IdP rejected the refresh token (invalid_grant) — a new login is required"


def cycle(stored, used, token_reply, expires_at=None):
    """One renewal with `used` in memory while the file holds `stored`; returns (result, file token, idp, mgmt)."""
    idp = FakeIdp(*PKI["server"])
    idp.token_script = [token_reply]
    idp_port = idp.start()
    mgmt = FakeManagement(pb)
    mgmt.device_config = {"client_id": "sivex", "token_endpoint": "https://localhost:%d/token" % idp_port}
    mgmt.session_expires_at = expires_at
    port = mgmt.start()
    config = os.path.join(TMP.name, "config.json")
    with open(config, "w") as f:
        json.dump({"management_url": "http://127.0.0.1:%d" % port,
                   "private_key": base64.b64encode(os.urandom(32)).decode(), "sso_refresh_token": stored}, f)
    os.chmod(config, 0o600)
    d = Driver(DRIVER)
    try:
        result = d("keeper_cycle http://127.0.0.1:%d %s %s" % (port, config, used))
    finally:
        d.close()
        idp.stop()
        mgmt.stop()
    with open(config) as f:
        in_file = json.load(f).get("sso_refresh_token")
    expect(stat.S_IMODE(os.stat(config).st_mode), 0o600, "config mode")
    return result, in_file, idp, mgmt


class KeeperDriver(Driver):
    """The driver, with the keeper's log lines (which share its standard output) kept apart."""

    def __init__(self, path, wrap=()):
        # Under `wrap` when given: strace, failing a call on cue.
        self.proc = subprocess.Popen(list(wrap) + [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.log = []
        self.logged = []

    def __call__(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("driver died during %r; logged: %s" % (command, self.logged))
            if not re.match(r"\d{4}-\d\d-\d\dT", line):
                return line.rstrip("\n")
            self.logged.append(line.rstrip("\n"))


def write_token(config, token):
    """What a `login` run meanwhile does to the file: another token, the rest kept."""
    with open(config) as f:
        data = json.load(f)
    data["sso_refresh_token"] = token
    with open(config, "w") as f:
        json.dump(data, f)


def cycles(steps, failed_dir_flush=None):
    """Successive cycles of one keeper that starts with RT-1, the file's token. Each step names the
    provider's reply, whether the file's write fails during the cycle (a directory at the temporary
    path), and a token a `login` writes before it. With `failed_dir_flush` N, the N-th flush of the
    file's directory fails (EIO, injected by strace): a write whose rename has landed all the same.
    Returns per cycle (result, file token, warnings so far), and the refresh tokens the grants sent."""
    expiry = int(time.time()) + 3600
    idp = FakeIdp(*PKI["server"])
    idp.token_script = [step["reply"] for step in steps] + [(500, {"error": "script_ended"})]
    idp_port = idp.start()
    mgmt = FakeManagement(pb)
    mgmt.device_config = {"client_id": "sivex", "token_endpoint": "https://localhost:%d/token" % idp_port}
    mgmt.session_expires_at = expiry
    port = mgmt.start()
    work = tempdir()
    config = os.path.join(work.name, "config.json")
    blocker = config + ".tmp"
    with open(config, "w") as f:
        json.dump({"management_url": "http://127.0.0.1:%d" % port,
                   "private_key": base64.b64encode(os.urandom(32)).decode(), "sso_refresh_token": "RT-1"}, f)
    wrap = ()
    if failed_dir_flush:
        wrap = ("strace", "-f", "-qq", "-o", "/dev/null", "-P", work.name, "-e", "trace=fsync",
                "-e", "inject=fsync:error=EIO:when=%d" % failed_dir_flush)
    d = KeeperDriver(DRIVER, wrap)
    seen = []
    try:
        for i, step in enumerate(steps):
            if step.get("login"):
                write_token(config, step["login"])
            if step.get("blocked") and not os.path.isdir(blocker):
                os.mkdir(blocker)
            if not step.get("blocked") and os.path.isdir(blocker):
                os.rmdir(blocker)
            result = d("keeper_cycle http://127.0.0.1:%d %s RT-1" % (port, config) if i == 0 else "keeper_again")
            with open(config) as f:
                in_file = json.load(f).get("sso_refresh_token")
            warned = sum(" WARN sivex: failed to store refresh token" in line and "path=" + config in line
                         for line in d.logged)
            seen.append((result.replace(str(expiry), "EXPIRY"), in_file, warned))
    finally:
        d.close()
        idp.stop()
        mgmt.stop()
        work.cleanup()
    return seen, [form["refresh_token"] for path, form, *_ in idp.requests if path == "/token"]


def ok(token):
    return "ok EXPIRY token=" + token


ROTATE_2 = (200, {"access_token": "AT", "refresh_token": "RT-2"})
ROTATE_3 = (200, {"access_token": "AT", "refresh_token": "RT-3"})
SAME = (200, {"access_token": "AT"})
DOWN = (503, {"error": "temporarily_unavailable"})
DOWN_TEXT = "err refresh token exchange failed: temporarily_unavailable token="


def rotation_written_later():
    """A rotation the file could not take stays pending: every later cycle tries it, each failure is
    logged, and the file is compared with what this keeper last wrote, not with what it holds."""
    for name, steps, want, grants in [
        ("written at the next cycle, which does not rotate",
         [{"reply": ROTATE_2, "blocked": True}, {"reply": SAME}],
         [(ok("RT-2"), "RT-1", 1), (ok("RT-2"), "RT-2", 1)], ["RT-1", "RT-2"]),
        ("the next rotation is written over the token the file still holds",
         [{"reply": ROTATE_2, "blocked": True}, {"reply": ROTATE_3, "blocked": True}, {"reply": SAME}],
         [(ok("RT-2"), "RT-1", 1), (ok("RT-3"), "RT-1", 3), (ok("RT-3"), "RT-3", 3)], ["RT-1", "RT-2", "RT-3"]),
        ("tried even by cycles whose grant fails",
         [{"reply": ROTATE_2, "blocked": True}, {"reply": DOWN, "blocked": True}, {"reply": DOWN}],
         [(ok("RT-2"), "RT-1", 1), (DOWN_TEXT + "RT-2", "RT-1", 2), (DOWN_TEXT + "RT-2", "RT-2", 2)],
         ["RT-1", "RT-2", "RT-2"]),
        ("a login's token stored meanwhile stays",
         [{"reply": ROTATE_2, "blocked": True}, {"reply": SAME, "login": "RT-LOGIN"}],
         [(ok("RT-2"), "RT-1", 1), (ok("RT-2"), "RT-LOGIN", 1)], ["RT-1", "RT-2"]),
    ]:
        seen, sent = cycles(steps)
        expect(seen, want, name)
        expect(sent, grants, name + ": refresh tokens sent")


def landed_write_counts():
    """A write reported failed after its rename landed (the directory's flush failed): the file holds
    the keeper's token, which is no `login`'s, so the pending token counts as written and the next
    rotation is stored too."""
    seen, sent = cycles([{"reply": ROTATE_2}, {"reply": SAME}, {"reply": ROTATE_3}], failed_dir_flush=1)
    expect(seen, [(ok("RT-2"), "RT-2", 1), (ok("RT-2"), "RT-2", 1), (ok("RT-3"), "RT-3", 1)], "three cycles")
    expect(sent, ["RT-1", "RT-2", "RT-2"], "refresh tokens sent")


def empty_refresh_token_kept():
    """A provider that writes the member empty when it does not rotate: the stored token stays, the next
    grant sends it, and the keeper goes on (an empty grant would be refused for good)."""
    empty = (200, {"access_token": "AT", "refresh_token": ""})
    seen, sent = cycles([{"reply": empty}, {"reply": empty}])
    expect(seen, [(ok("RT-1"), "RT-1", 0), (ok("RT-1"), "RT-1", 0)], "two cycles")
    expect(sent, ["RT-1", "RT-1"], "refresh tokens sent")


def rotation_stored():
    expiry = int(time.time()) + 3600
    result, in_file, idp, mgmt = cycle("RT-1", "RT-1", (200, {"access_token": "AT-9", "refresh_token": "RT-2"}),
                                       expiry)
    expect(result, "ok %d token=RT-2" % expiry, "renewal")
    expect(in_file, "RT-2", "rotated token stored")
    expect(idp.requests[-1][4], "grant_type=refresh_token&refresh_token=RT-1&client_id=sivex"
                                "&scope=openid%20offline_access", "refresh grant")
    expect(mgmt.extends, [{"jwt_token": "AT-9", "hostname": "driver-host"}], "ExtendAuthSession")
    result, in_file, idp, mgmt = cycle("RT-1", "RT-1", (200, {"access_token": "AT-9"}), None)
    expect((result, in_file), ("ok none token=RT-1", "RT-1"), "no rotation, session does not expire")


def rejected_cleared():
    result, in_file, idp, mgmt = cycle("RT-1", "RT-1", (400, {"error": "invalid_grant"}))
    expect(result, "err rejected %s token=RT-1" % REJECTED, "rejection")
    expect(in_file, None, "rejected token cleared")
    expect(mgmt.extends, [], "no extension after a rejection")
    result, in_file, idp, mgmt = cycle("RT-1", "RT-1", (503, {"error": "temporarily_unavailable"}))
    expect((result, in_file), ("err refresh token exchange failed: temporarily_unavailable token=RT-1", "RT-1"),
           "a passing failure keeps the token")


def concurrent_login_kept():
    result, in_file, idp, mgmt = cycle("RT-LOGIN", "RT-1", (400, {"error": "invalid_grant"}))
    expect((result, in_file), ("err rejected %s token=RT-1" % REJECTED, "RT-LOGIN"), "rejection leaves a newer token")
    expiry = int(time.time()) + 600
    result, in_file, idp, mgmt = cycle("RT-LOGIN", "RT-1", (200, {"access_token": "AT", "refresh_token": "RT-2"}),
                                       expiry)
    expect((result, in_file), ("ok %d token=RT-2" % expiry, "RT-LOGIN"), "rotation leaves a newer token")


run_cases({"rotation_stored": rotation_stored, "rejected_cleared": rejected_cleared,
           "concurrent_login_kept": concurrent_login_kept, "rotation_written_later": rotation_written_later,
           "empty_refresh_token_kept": empty_refresh_token_kept, "landed_write_counts": landed_write_counts},
          sys.argv)
