"""A scripted identity provider over HTTPS for the single-sign-on tests; it records what it received.

Endpoints (POST, form bodies):
  /device/authorize  the device-code reply in `device_reply`
  /token             replies taken in turn from `token_script` (the last one repeats); an
                     authorization_code grant must first bring the verifier of a code this provider
                     issued, with the same redirect_uri and client_id, else it gets invalid_grant
  /raw/<name>        hand-made replies for the client tests: chunked, big, silent, bad_status, headless
On a second, plain-HTTP port (`start_authorize`, so a browser needs no certificate flags):
  GET /authorize     the browser sign-in: a 302 back to redirect_uri as `authorize_mode` says:
                     "ok" (code and the state echoed), "deny" (error=access_denied and the state),
                     "wrong_state" (code and a state that is not the one sent)

As a process for the namespace tests (a test CA made in DIR, whose ca.pem trusts the provider):
  fake_idp.py serve --dir DIR [--token-script JSON]
      prints "PORT https_port authorize_port" once it listens; appends one JSON line per request
      ([path, form]) to DIR/journal.jsonl; runs until killed.
"""
import base64
import hashlib
import http.server
import json
import socket
import ssl
import tempfile
import threading
import time
import urllib.parse


class FakeIdp:
    def __init__(self, cert_pem, key_pem):
        self.device_reply = (200, {"device_code": "DC-1", "user_code": "WDJB-MJHT",
                                   "verification_uri": "https://idp.test/device", "interval": 1,
                                   "expires_in": 60})
        self.token_script = [(200, {"access_token": "AT-1", "refresh_token": "RT-1"})]
        self.requests = []  # (path, form dict, monotonic time, host header, sni)
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.NamedTemporaryFile("wb", suffix=".pem", delete=False) as f:
            f.write(cert_pem + key_pem)
            bundle = f.name
        self._ctx.load_cert_chain(bundle)
        self.sni = []
        self.authorize_mode = "ok"
        self.authorizations = []  # the query of each /authorize, as a dict
        self.codes = {}  # issued code -> the /authorize query it answered
        self._authorize_server = None
        self.journal = None  # a file that gets one line per POST, for tests in other processes
        self._ctx.sni_callback = lambda sock, name, ctx: self.sni.append(name)
        self._server = None

    def start(self):
        idp = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length).decode()
                form = {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
                idp.requests.append((self.path, form, time.monotonic(), self.headers.get("Host"), raw))
                if idp.journal:
                    with open(idp.journal, "a") as j:
                        j.write(json.dumps([self.path, form]) + "\n")
                path = self.path.split("?")[0]
                if path.startswith("/raw/"):
                    return self.raw(path[5:])
                if path == "/device/authorize":
                    return self.reply(*idp.device_reply)
                if path == "/token":
                    if form.get("grant_type") == "authorization_code" and not idp.code_fits(form):
                        return self.reply(400, {"error": "invalid_grant"})
                    # As real providers do: an empty refresh token is no grant.
                    if form.get("grant_type") == "refresh_token" and not form.get("refresh_token"):
                        return self.reply(400, {"error": "invalid_grant"})
                    step = idp.token_script[0] if len(idp.token_script) == 1 else idp.token_script.pop(0)
                    return self.reply(*step)
                self.reply(404, {"error": "not_found"})

            def reply(self, status, body):
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            def raw(self, name):
                w = self.wfile
                if name == "chunked":
                    w.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n")
                elif name == "big":
                    w.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n")
                    try:
                        w.write(b"a" * 2097152)
                    except OSError:
                        pass  # the client stops reading at its cap
                elif name == "silent":
                    time.sleep(3)
                elif name == "bad_status":
                    w.write(b"HTTP/1.1 abc\r\n\r\n")
                elif name == "headless":
                    w.write(b"HTTP/1.1 200 OK\r\nContent-Le")
                self.close_connection = True

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                sock, addr = self.socket.accept()
                return idp._ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

            def finish_request(self, request, client_address):
                try:
                    request.do_handshake()
                except (ssl.SSLError, OSError):
                    return  # a client that refused our certificate
                super().finish_request(request, client_address)

        self._server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self._server.server_address[1]

    def code_fits(self, form):
        """Whether an authorization_code grant proves the challenge of the code it brings."""
        asked = self.codes.pop(form.get("code"), None)
        if asked is None:
            return False
        verifier = form.get("code_verifier", "").encode()
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
        return (asked.get("code_challenge_method") == "S256" and asked.get("code_challenge") == challenge
                and asked.get("redirect_uri") == form.get("redirect_uri")
                and asked.get("client_id") == form.get("client_id"))

    def start_authorize(self):
        idp = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/authorize":
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
                idp.authorizations.append(q)
                code = "AC-%d" % len(idp.authorizations)
                idp.codes[code] = q
                state = q.get("state", "")
                if idp.authorize_mode == "deny":
                    back = {"error": "access_denied", "state": state}
                elif idp.authorize_mode == "wrong_state":
                    back = {"code": code, "state": state[:-1] + ("A" if state[-1:] != "A" else "B")}
                else:
                    back = {"code": code, "state": state}
                self.send_response(302)
                self.send_header("Location", q.get("redirect_uri", "") + "?" + urllib.parse.urlencode(back))
                self.send_header("Content-Length", "0")
                self.end_headers()

        self._authorize_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._authorize_server.daemon_threads = True
        threading.Thread(target=self._authorize_server.serve_forever, daemon=True).start()
        return self._authorize_server.server_address[1]

    def stop(self):
        for server in (self._server, self._authorize_server):
            if server:
                server.shutdown()
                server.server_close()

    def forms(self, path):
        return [r[1] for r in self.requests if r[0] == path]

    def times(self, path):
        return [r[2] for r in self.requests if r[0] == path]


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main(argv):
    import argparse
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from harness import make_test_pki
    p = argparse.ArgumentParser()
    p.add_argument("serve")
    p.add_argument("--dir", required=True)
    p.add_argument("--token-script", help="JSON list of [status, body] replies of /token")
    a = p.parse_args(argv[1:])
    os.makedirs(a.dir, exist_ok=True)
    pki = make_test_pki(a.dir)
    idp = FakeIdp(*pki["server"])
    idp.journal = os.path.join(a.dir, "journal.jsonl")
    if a.token_script:
        idp.token_script = [tuple(step) for step in json.loads(a.token_script)]
    port = idp.start()
    auth = idp.start_authorize()
    print("PORT %d %d" % (port, auth), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv))
