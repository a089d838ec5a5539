"""One session-keeper renewal against the fake management service and the fake identity provider:
rotation, rejection, retry, and a token a concurrent `login` stored meanwhile.

usage: test_session_keeper.py DRIVER [case ...]
"""
import base64
import json
import os
import stat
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
           "concurrent_login_kept": concurrent_login_kept}, sys.argv)
