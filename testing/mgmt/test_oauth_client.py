"""The identity-provider HTTPS client against the fake provider: trust, refusals and reply shapes.

usage: test_oauth_client.py DRIVER [case ...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_idp import FakeIdp, closed_port  # noqa: E402
from harness import Driver, expect, expect_prefix, make_test_pki, openssl, run_cases, tempdir  # noqa: E402

DRIVER = sys.argv.pop(1)
TMP = tempdir()
PKI = make_test_pki(TMP.name)


def other_name_cert(d):
    """A certificate from the trusted test CA, issued for a name the tests never connect to."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=other.test",
            "-keyout", "other.key", "-out", "other.csr", cwd=d)
    with open(os.path.join(d, "other.cnf"), "w") as f:
        f.write("subjectAltName=DNS:other.test\n")
    openssl("x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "other.cnf", "-out", "other.pem", cwd=d)
    return tuple(open(os.path.join(d, n), "rb").read() for n in ("other.pem", "other.key"))


PKI["other"] = other_name_cert(TMP.name)
# Trusted the way an installed system trusts a private CA: through the certificate-file variable.
os.environ["SSL_CERT_FILE"] = PKI["ca"]


def with_idp(pki_entry, body):
    idp = FakeIdp(*PKI[pki_entry])
    port = idp.start()
    d = Driver(DRIVER)
    try:
        body(idp, port, d)
    finally:
        d.close()
        idp.stop()


def trusted_replies():
    keylog = os.path.join(TMP.name, "keys.log")
    os.environ["SSLKEYLOGFILE"] = keylog  # the client must not write session secrets there

    def body(idp, port, d):
        expect(d("post_form https://localhost:%d/raw/chunked a=b" % port), "ok 200 11 hello world", "chunked")
        host, sni = idp.requests[-1][3], idp.sni[-1]
        expect((host, sni), ("localhost", "localhost"), "host header without the port, and SNI")
        expect(d("post_form https://127.0.0.1:%d/token?x=1 grant_type=x" % port),
               'ok 200 49 {"access_token": "AT-1", "refresh_token": "RT-1"}', "token by IP address")
        expect((idp.requests[-1][0], idp.requests[-1][4]), ("/token?x=1", "grant_type=x"), "path and body sent")
        expect(d("post_form https://localhost:%d/raw/big x" % port), "ok 200 1048576 " + "a" * 64, "2 MiB cut")
        expect(d("post_form https://localhost:%d/raw/bad_status x" % port), "err bad status line: HTTP/1.1 abc",
               "bad status")
        expect(d("post_form https://localhost:%d/raw/headless x" % port),
               "err connection closed before HTTP headers", "closed in the head")
        expect(d("post_form https://localhost:%d/raw/silent x 1" % port),
               "err request to https://localhost:%d/raw/silent timed out after 1s" % port, "silent server")
    with_idp("server", body)
    del os.environ["SSLKEYLOGFILE"]
    expect(os.path.exists(keylog), False, "SSLKEYLOGFILE ignored")


def refusals():
    def self_signed(idp, port, d):
        expect_prefix(d("post_form https://localhost:%d/token x" % port), "err tls handshake: certificate verify "
                      "failed", "self-signed certificate refused")
        expect(len(idp.requests), 0, "no request sent to an untrusted server")
    with_idp("self", self_signed)

    def wrong_name(idp, port, d):
        expect_prefix(d("post_form https://localhost:%d/token x" % port), "err tls handshake: certificate verify "
                      "failed", "a trusted CA's certificate for another name refused")
    with_idp("other", wrong_name)

    d = Driver(DRIVER)
    try:
        expect(d("post_form http://localhost:1/token x"), "err only https:// URLs are supported: "
               "http://localhost:1/token", "plain http")
        port = closed_port()
        expect(d("post_form https://127.0.0.1:%d/token x" % port),
               "err tcp connect 127.0.0.1:%d: Connection refused (os error 111)" % port, "refused")
        expect(d("post_form https://bad_host!/token x"), "err invalid server name", "invalid name")
    finally:
        d.close()


run_cases({"trusted_replies": trusted_replies, "refusals": refusals}, sys.argv)
