"""A small mesh on the fake management service: registered peers, per-peer network maps pushed
on the Sync stream, and control commands to end, abort or silence a stream, refuse logins,
remove a peer and restart the service.

  fake_mgmt_sync.py serve --control SOCK [--host H] [--port P] [--setup-key K]... [--scenario FILE]
                          [--heartbeat SECONDS] [--jwt TOKEN]... [--pkce JSON] [--device JSON]
      prints "PORT n" once it listens; runs until killed.
  fake_mgmt_sync.py ctl SOCK COMMAND [ARGS...]
      sends one command, prints the one-line JSON answer.

Each registered peer's map holds every other registered peer (overlay /32, fqdn). The optional
scenario file (JSON, watched for changes) is merged into every frame: {"network_map": {...},
"server_config": {...}, "peers": {"<key>": {"network_map": {...}}}} in the protobuf JSON form.
With --heartbeat a frame without a map goes out on every open stream that often.
A Login carrying one of the --jwt tokens registers its peer like a setup key does; --pkce and
--device give the identity provider's settings (ProviderConfig fields as a JSON object) for the
single-sign-on calls; ExtendAuthSession answers without an expiry.

Commands: state | push KEY|all | nomap KEY | end KEY|all | abort KEY CODE MESSAGE | silence KEY |
big KEY BYTES | short KEY | wrongkey KEY | garbage KEY |
refuse CODE MESSAGE | accept | login-delay SECONDS | remove KEY | restart DOWN_SECONDS
"""
import argparse
import json
import os
import queue
import socket
import sys
import tempfile
import threading
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_mgmt  # noqa: E402
import harness  # noqa: E402


class MeshFake(fake_mgmt.FakeManagement):
    def __init__(self, pb, setup_keys=(), host="127.0.0.1", scenario=None, heartbeat=None, jwts=()):
        super().__init__(pb)
        self.host = host
        self.setup_keys = set(setup_keys)
        self.jwts = set(jwts)
        self.scenario_path = scenario
        self.scenario = {}
        self.heartbeat = heartbeat
        self.login_delay = 0.0
        self.peers = {}       # key text -> {"ip", "hostname"} in registration order
        self.removed = set()  # keys whose logins are refused from now on
        self.streams = {}     # key text -> queue of stream items
        self.syncs = []       # what each Sync request carried
        self.running = False

    # --- the service ------------------------------------------------------------------------
    workers = 16

    def handlers(self):
        handlers = super().handlers()
        if self.device_config is None and self.pkce_config is None:
            del handlers["GetDeviceAuthorizationFlow"]  # SSO login is not scripted here
            del handlers["GetPKCEAuthorizationFlow"]
        return handlers

    def start(self, port=0):
        port = super().start(port)
        self.running = True
        return port

    def stop(self):
        self.running = False
        with self.lock:
            for q in self.streams.values():
                q.put(("end",))
            self.streams.clear()
        self.server.stop(0).wait()

    def restart(self, down_seconds):
        self.stop()
        time.sleep(down_seconds)
        self.start(self.port)

    # --- maps -------------------------------------------------------------------------------
    def sync_response(self, key):
        """The SyncResponse for one peer: every other registered peer, then the scenario."""
        from google.protobuf import json_format
        pb = self.pb
        me = self.peers[key]
        resp = pb.SyncResponse()
        nm = resp.network_map
        nm.peer_config.address = me["ip"] + "/16"
        nm.peer_config.fqdn = me["hostname"] + ".mesh.test."
        for other, info in self.peers.items():
            if other == key:
                continue
            rp = nm.remote_peers.add()
            rp.wg_pub_key = other
            rp.allowed_ips.append(info["ip"] + "/32")
            rp.fqdn = info["hostname"] + ".mesh.test."
        nm.remote_peers_is_empty = len(nm.remote_peers) == 0
        nm.firewall_rules_is_empty = True
        scenario = self.scenario
        if "network_map" in scenario:
            json_format.ParseDict(scenario["network_map"], nm)
        if "server_config" in scenario:
            json_format.ParseDict(scenario["server_config"], resp.server_config)
        per_peer = scenario.get("peers", {}).get(key, {})
        if "network_map" in per_peer:
            json_format.ParseDict(per_peer["network_map"], nm)
        return resp.SerializeToString()

    def push(self, target="all"):
        with self.lock:
            keys = list(self.streams) if target == "all" else [target]
            for key in keys:
                if key in self.streams and key in self.peers:
                    self.streams[key].put(("frame", self.sync_response(key)))

    def watch_scenario(self):
        last = None
        while True:
            try:
                stamp = os.stat(self.scenario_path).st_mtime_ns
            except OSError:
                stamp = None
            if stamp != last:
                last = stamp
                try:
                    with open(self.scenario_path) as f:
                        self.scenario = json.load(f)
                except (OSError, ValueError):
                    self.scenario = {}
                self.push("all")
            time.sleep(0.2)

    # --- handlers ---------------------------------------------------------------------------
    def _login(self, request, context):
        self._count("Login")
        env, plain = self._open(request)
        req = self.pb.LoginRequest.FromString(plain)
        key = env.wg_pub_key
        with self.lock:
            self.logins.append({
                "peer": key,
                "setup_key": req.setup_key,
                "jwt_token": req.jwt_token,
                "hostname": req.meta.hostname,
                "meta_fields": [f.number for f, _ in req.meta.ListFields()],
                "peer_keys_ok": req.peer_keys.wg_pub_key == key.encode(),
            })
        if self.login_delay:
            time.sleep(self.login_delay)
        if self.login_refusal:
            code, message = self.login_refusal
            context.abort(code, message)
        if key in self.removed:
            context.abort(grpc.StatusCode.PERMISSION_DENIED, "peer has been removed")
        added = False
        with self.lock:
            if key not in self.peers:
                known = (req.setup_key and req.setup_key in self.setup_keys) or (req.jwt_token and
                                                                                   req.jwt_token in self.jwts)
                if not known:
                    context.abort(grpc.StatusCode.PERMISSION_DENIED, "peer is not registered")
                self.peers[key] = {"ip": "100.64.0.%d" % (len(self.peers) + len(self.removed) + 1),
                                   "hostname": req.meta.hostname}
                added = True
            ip = self.peers[key]["ip"]
        if added:
            self.push("all")
        reply = self.pb.LoginResponse(peer_config=self.pb.PeerConfig(address=ip + "/16"))
        return self._seal(env, reply.SerializeToString())

    def _sync(self, request, context):
        self._count("Sync")
        env, plain = self._open(request)
        req = self.pb.SyncRequest.FromString(plain)
        key = env.wg_pub_key
        q = queue.Queue()
        with self.lock:
            self.syncs.append({"peer": key, "hostname": req.meta.hostname,
                               "meta_fields": [f.number for f, _ in req.meta.ListFields()]})
            if key not in self.peers:
                context.abort(grpc.StatusCode.PERMISSION_DENIED, "peer is not registered")
            old = self.streams.get(key)
            if old is not None:
                old.put(("end",))
            self.streams[key] = q
            q.put(("frame", self.sync_response(key)))
        context.send_initial_metadata(())
        silent = False
        nomap = self.pb.SyncResponse().SerializeToString()
        try:
            while context.is_active() and self.running:
                try:
                    item = q.get(timeout=self.heartbeat or 0.2)
                except queue.Empty:
                    if self.heartbeat and not silent:
                        yield self._seal(env, nomap)
                    continue
                if item[0] == "end":
                    return
                if item[0] == "abort":
                    context.abort(item[1], item[2])
                if item[0] == "silence":
                    silent = True
                if silent:
                    continue
                if item[0] == "frame":
                    yield self._seal(env, item[1])
                if item[0] == "nomap":
                    yield self._seal(env, nomap)
                if item[0] == "raw":
                    yield item[1]
        finally:
            with self.lock:
                if self.streams.get(key) is q:
                    del self.streams[key]

    def bad_frame(self, kind, key, args):
        """A frame the client must refuse: oversize, a short body, sealed with another key, or a
        sealed body that is not a SyncResponse."""
        from nacl.public import Box, PrivateKey, PublicKey
        import base64
        if kind == "garbage":
            return self.seal_for(key, b"\xff\xff\xff")
        if kind == "big":
            body = b"x" * int(args[0])
        elif kind == "short":
            body = b"x" * 10
        else:
            body = bytes(Box(PrivateKey.generate(), PublicKey(base64.b64decode(key))).encrypt(b""))
        return self.pb.EncryptedMessage(wg_pub_key=self.public_b64, body=body, version=1).SerializeToString()

    # --- control ----------------------------------------------------------------------------
    def _to_stream(self, key, item):
        with self.lock:
            keys = list(self.streams) if key == "all" else [key]
            for k in keys:
                if k in self.streams:
                    self.streams[k].put(item)

    def command(self, words):
        cmd, args = words[0], words[1:]
        if cmd == "state":
            with self.lock:
                return {"calls": dict(self.calls), "logins": self.logins, "syncs": self.syncs, "extends": self.extends,
                        "peers": {k: v["ip"] for k, v in self.peers.items()}, "streams": sorted(self.streams)}
        if cmd == "push":
            self.push(args[0])
        elif cmd == "nomap":
            self._to_stream(args[0], ("nomap",))
        elif cmd in ("big", "short", "wrongkey", "garbage"):
            self._to_stream(args[0], ("raw", self.bad_frame(cmd, args[0], args[1:])))
        elif cmd == "end":
            self._to_stream(args[0], ("end",))
        elif cmd == "abort":
            self._to_stream(args[0], ("abort", grpc.StatusCode[args[1]], " ".join(args[2:])))
        elif cmd == "silence":
            self._to_stream(args[0], ("silence",))
        elif cmd == "refuse":
            self.login_refusal = (grpc.StatusCode[args[0]], " ".join(args[1:]))
        elif cmd == "accept":
            self.login_refusal = None
        elif cmd == "login-delay":
            self.login_delay = float(args[0])
        elif cmd == "remove":
            with self.lock:
                self.removed.add(args[0])
                self.peers.pop(args[0], None)
            self._to_stream(args[0], ("end",))
            self.push("all")
        elif cmd == "restart":
            threading.Thread(target=self.restart, args=(float(args[0]),), daemon=True).start()
        else:
            return {"error": "unknown command %s" % cmd}
        return {"ok": True}


def serve_control(fake, path):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        with conn, conn.makefile("rw") as f:
            line = f.readline().split()
            try:
                answer = fake.command(line) if line else {"error": "empty command"}
            except Exception as e:  # the answer carries it; the service keeps running
                answer = {"error": repr(e)}
            f.write(json.dumps(answer) + "\n")


def ctl(path, words):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    with s, s.makefile("rw") as f:
        f.write(" ".join(words) + "\n")
        f.flush()
        return json.loads(f.readline())


def main(argv):
    if len(argv) > 1 and argv[1] == "ctl":
        answer = ctl(argv[2], argv[3:])
        print(json.dumps(answer))
        return 1 if "error" in answer else 0
    p = argparse.ArgumentParser()
    p.add_argument("serve")
    p.add_argument("--control", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--setup-key", action="append", default=[])
    p.add_argument("--scenario")
    p.add_argument("--heartbeat", type=float)
    p.add_argument("--jwt", action="append", default=[])
    p.add_argument("--pkce")
    p.add_argument("--device")
    a = p.parse_args(argv[1:])
    workdir = tempfile.mkdtemp(prefix="sivex-fake-")
    pb = harness.load_pb(workdir)
    fake = MeshFake(pb, a.setup_key, a.host, a.scenario, a.heartbeat, a.jwt)
    fake.pkce_config = json.loads(a.pkce) if a.pkce else None
    fake.device_config = json.loads(a.device) if a.device else None
    port = fake.start(a.port)
    if a.scenario:
        threading.Thread(target=fake.watch_scenario, daemon=True).start()
    print("PORT %d" % port, flush=True)
    serve_control(fake, a.control)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
