#!/usr/bin/python3
"""A fake mesh signal service on grpcio, for the client's tests and the demo.

It routes each EncryptedMessage to the open ConnectStream of the peer named in `remote_key` (streams
are found by their `x-wiretrustee-peer-id` metadata; the latest stream of a peer wins), opens every
body it holds a private key for with PyNaCl for its journal, prints each stream's opening (time, peer
id, source address), and takes knobs through a control call (`/test.Control/Set`, JSON in and
out): mute the echo of probes, refuse streams, end streams, fail or stall Send, withhold the reply
headers of new streams.

Run as a program: fake_signal.py --listen 10.0.0.1:10000 [--keys keys.json] [--journal FILE]
Control from a shell: fake_signal.py control 10.0.0.1:10000 '{"end_streams": true}'
"""
import argparse
import base64
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc
from nacl.public import Box, PrivateKey, PublicKey

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "..", "..", "signal", "proto")
SERVICE = "signalexchange.SignalExchange"
PEER_ID = "x-wiretrustee-peer-id"
TYPES = {0: "offer", 1: "answer", 2: "candidate", 5: "probe"}

# The client pings every 30 s even without calls; grpcio's default answers the third with GOAWAY.
TOLERANT_PINGS = [
    ("grpc.keepalive_permit_without_calls", 1),
    ("grpc.http2.min_ping_interval_without_data_ms", 1),
    ("grpc.http2.max_ping_strikes", 0),
]


def load_pb(workdir=None):
    """Generates the Python messages from the client's own signalexchange.proto and imports them.
    (protoc here, not grpc_tools: Debian's grpc_tools bundles a protoc too old for proto3 optional.)"""
    workdir = workdir or tempfile.mkdtemp(prefix="sivex-signal-pb-")
    subprocess.run(["protoc", "--python_out=" + workdir, "-I", PROTO_DIR,
                    os.path.join(PROTO_DIR, "signalexchange.proto")], check=True)
    sys.path.insert(0, workdir)
    import signalexchange_pb2
    return signalexchange_pb2


def _identity(b):
    return b


def b64(raw):
    return base64.b64encode(raw).decode()


class FakeSignal:
    def __init__(self, pb, keys=None, journal_path=None):
        """keys: {public key text: PrivateKey} whose bodies the journal may open."""
        self.pb = pb
        self.keys = dict(keys or {})
        self.journal_path = journal_path
        self.lock = threading.Lock()
        self.streams = {}      # peer id -> queue of raw messages (None ends the stream)
        self.journal = []      # one dict per Send
        self.opens = []        # (time, peer id, accepted) per ConnectStream
        self.knobs = {"mute_echo": False, "refuse_streams": 0, "fail_send": None, "send_delay": 0.0,
                      "withhold_headers": False}
        self.server = None
        self.port = None

    # -- the service ------------------------------------------------------------------------------
    def _open(self, m):
        priv = self.keys.get(m.remote_key)
        if priv is None:
            return None
        try:
            plain = Box(priv, PublicKey(base64.b64decode(m.key))).decrypt(m.body)
            b = self.pb.Body.FromString(plain)
        except Exception:  # noqa: BLE001 - a body we cannot open is journalled as such
            return {"error": "cannot open"}
        return {"type": TYPES.get(b.type, b.type), "payload": b.payload, "port": b.wg_listen_port,
                "agent": b.agent_version,
                "relay": b.relay_server_address if b.HasField("relay_server_address") else None,
                "session_id": b.session_id.hex() if b.HasField("session_id") else None}

    def _record(self, entry):
        with self.lock:
            self.journal.append(entry)
        if self.journal_path:
            with open(self.journal_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send(self, raw, ctx):
        m = self.pb.EncryptedMessage.FromString(raw)
        with self.lock:
            knobs = dict(self.knobs)
            q = self.streams.get(m.remote_key)
        if knobs["send_delay"]:
            time.sleep(knobs["send_delay"])
        if knobs["fail_send"]:
            self._record({"t": time.time(), "from": m.key, "to": m.remote_key, "delivered": False,
                          "failed": True})
            ctx.abort(getattr(grpc.StatusCode, knobs["fail_send"]), "send refused by the test")
        echo = m.key == m.remote_key
        delivered = q is not None and not (echo and knobs["mute_echo"])
        self._record({"t": time.time(), "from": m.key, "to": m.remote_key, "delivered": delivered,
                      "body": self._open(m)})
        if delivered:
            q.put(raw)
        return b""

    def connect(self, request_iterator, ctx):
        pid = dict(ctx.invocation_metadata()).get(PEER_ID)
        now = time.time()
        # Where the stream comes from, so a test can tell a stream opened after an address change.
        source = ctx.peer()
        with self.lock:
            refuse = self.knobs["refuse_streams"] > 0
            if refuse:
                self.knobs["refuse_streams"] -= 1
            withhold = self.knobs["withhold_headers"]
            self.opens.append((now, pid, not refuse, source))
        print("stream open t=%.3f peer=%s from=%s" % (now, pid, source), flush=True)
        if refuse:
            ctx.abort(grpc.StatusCode.UNAVAILABLE, "stream refused by the test")
        if withhold:
            while ctx.is_active():
                time.sleep(0.05)
            return
        q = queue.Queue()
        with self.lock:
            old = self.streams.get(pid)
            self.streams[pid] = q
        if old is not None:
            old.put(None)
        # Without this grpcio sends no reply headers until the first message.
        ctx.send_initial_metadata(())
        try:
            while ctx.is_active():
                try:
                    raw = q.get(timeout=0.1)
                except queue.Empty:
                    continue
                if raw is None:
                    return
                yield raw
        finally:
            with self.lock:
                if self.streams.get(pid) is q:
                    del self.streams[pid]

    def control(self, raw, ctx):
        ask = json.loads(raw or b"{}")
        with self.lock:
            for k in self.knobs:
                if k in ask:
                    self.knobs[k] = ask[k]
            ended = list(self.streams.values()) if ask.get("end_streams") else []
            if ended:
                self.streams.clear()
            reply = {"knobs": dict(self.knobs), "streams": sorted(self.streams)}
            if ask.get("journal"):
                reply["journal"] = list(self.journal)
                reply["opens"] = list(self.opens)
        for q in ended:
            q.put(None)
        return json.dumps(reply).encode()

    # -- life -------------------------------------------------------------------------------------
    def start(self, listen="127.0.0.1:0"):
        handlers = grpc.method_handlers_generic_handler(SERVICE, {
            "Send": grpc.unary_unary_rpc_method_handler(self.send, _identity, _identity),
            "ConnectStream": grpc.stream_stream_rpc_method_handler(self.connect, _identity, _identity),
        })
        control = grpc.method_handlers_generic_handler("test.Control", {
            "Set": grpc.unary_unary_rpc_method_handler(self.control, _identity, _identity),
        })
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=64), options=TOLERANT_PINGS)
        self.server.add_generic_rpc_handlers((handlers, control))
        self.port = self.server.add_insecure_port(listen)
        self.server.start()
        return self

    def stop(self):
        if self.server:
            self.server.stop(0).wait()
            self.server = None

    def set(self, **knobs):
        return json.loads(self.control(json.dumps(knobs).encode(), None))


class ScriptedPeer:
    """A hand-driven peer: its own key, a grpcio channel, sealed messages built in Python."""

    def __init__(self, pb, address, key=None):
        self.pb = pb
        self.key = key or PrivateKey.generate()
        self.channel = grpc.insecure_channel(address)
        self._send = self.channel.unary_unary("/%s/Send" % SERVICE, _identity, _identity)
        self._connect = self.channel.stream_stream("/%s/ConnectStream" % SERVICE, _identity, _identity)
        self.received = queue.Queue()

    @property
    def public_b64(self):
        return b64(bytes(self.key.public_key))

    def seal(self, to_b64, body):
        return bytes(Box(self.key, PublicKey(base64.b64decode(to_b64))).encrypt(body.SerializeToString()))

    def send_raw(self, to_b64, sealed, sender=None):
        m = self.pb.EncryptedMessage(key=sender or self.public_b64, remote_key=to_b64, body=sealed)
        self._send(m.SerializeToString(), timeout=5)

    def send(self, to_b64, body, sender=None):
        self.send_raw(to_b64, self.seal(to_b64, body), sender)

    def listen(self):
        """Opens this peer's stream; received messages land in self.received."""
        def run():
            try:
                for raw in self._connect(iter(()), metadata=((PEER_ID, self.public_b64),)):
                    self.received.put(self.pb.EncryptedMessage.FromString(raw))
            except grpc.RpcError:
                pass
        threading.Thread(target=run, daemon=True).start()

    def open(self, m):
        plain = Box(self.key, PublicKey(base64.b64decode(m.key))).decrypt(m.body)
        return self.pb.Body.FromString(plain)

    def close(self):
        self.channel.close()


def control(address, ask):
    with grpc.insecure_channel(address) as ch:
        return json.loads(ch.unary_unary("/test.Control/Set", _identity, _identity)(json.dumps(ask).encode(), timeout=5))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "control":
        print(json.dumps(control(sys.argv[2], json.loads(sys.argv[3] if len(sys.argv) > 3 else "{}"))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--keys", help="JSON list of private keys (base64) whose bodies the journal opens")
    ap.add_argument("--journal")
    a = ap.parse_args()
    keys = {}
    if a.keys:
        with open(a.keys) as f:
            for text in json.load(f):
                k = PrivateKey(base64.b64decode(text))
                keys[b64(bytes(k.public_key))] = k
    fake = FakeSignal(load_pb(), keys, a.journal).start(a.listen)
    print("listening %d" % fake.port, flush=True)
    fake.server.wait_for_termination()


if __name__ == "__main__":
    main()
