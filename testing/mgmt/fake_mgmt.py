"""A scripted management service on grpcio for the client's tests.

It serves GetServerKey, Login, Sync, GetDeviceAuthorizationFlow, GetPKCEAuthorizationFlow and
ExtendAuthSession from messages generated out of the
client's own management.proto, seals with PyNaCl, records what it received, and can be told to refuse,
to send oversize replies or altered bodies, and to push Sync frames.
"""
import base64
import queue
import threading
from concurrent import futures

import grpc
from nacl.public import Box, PrivateKey, PublicKey

SERVICE = "management.ManagementService"

# Pings as often as the client's tests send them, also without calls, without strikes.
TOLERANT_PINGS = [
    ("grpc.keepalive_permit_without_calls", 1),
    ("grpc.http2.min_ping_interval_without_data_ms", 1),
    ("grpc.http2.max_ping_strikes", 0),
]


def _identity(b):
    return b


def _varint_len(n):
    length = 1
    while n >= 0x80:
        n >>= 7
        length += 1
    return length


class FakeManagement:
    def __init__(self, pb, tls=None, strict_pings=False):
        """pb: the generated management_pb2 module; tls: (cert_pem, key_pem) or None."""
        self.pb = pb
        self.key = PrivateKey.generate()
        self.tls = tls
        self.strict_pings = strict_pings
        self.lock = threading.Lock()
        self.calls = {"GetServerKey": 0, "Login": 0, "Sync": 0, "GetDeviceAuthorizationFlow": 0,
                      "GetPKCEAuthorizationFlow": 0, "ExtendAuthSession": 0}
        self.logins = []          # what each Login carried
        self.login_refusal = None  # (grpc.StatusCode, message)
        self.server_key_size = None  # serialized ServerKeyResponse size to send instead of the key
        self.server_key_text = None  # a key text to send instead of the real one
        self.extends = []          # what each ExtendAuthSession carried
        self.session_expires_at = None
        self.device_config = None  # dict of ProviderConfig fields, or None for a reply without it
        self.pkce_config = None  # likewise for the browser flow; "unimplemented" refuses the call
        self.alter_reply = False
        self.sync_frames = queue.Queue()  # frames for the latest Sync stream; each stream gets its own
        self.server = None
        self.port = None

    @property
    def public_b64(self):
        return base64.b64encode(bytes(self.key.public_key)).decode()

    host = "127.0.0.1"
    workers = 8

    def handlers(self):
        return {
            "GetServerKey": grpc.unary_unary_rpc_method_handler(self._get_server_key, _identity, _identity),
            "Login": grpc.unary_unary_rpc_method_handler(self._login, _identity, _identity),
            "Sync": grpc.unary_stream_rpc_method_handler(self._sync, _identity, _identity),
            "GetDeviceAuthorizationFlow": grpc.unary_unary_rpc_method_handler(self._device_flow, _identity, _identity),
            "ExtendAuthSession": grpc.unary_unary_rpc_method_handler(self._extend, _identity, _identity),
            "GetPKCEAuthorizationFlow": grpc.unary_unary_rpc_method_handler(self._pkce_flow, _identity, _identity),
        }

    def start(self, port=0):
        options = [("grpc.so_reuseport", 0)]
        if not self.strict_pings:
            options += TOLERANT_PINGS
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=self.workers), options=options)
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, self.handlers()),))
        address = "%s:%d" % (self.host, port)
        if self.tls:
            cert, key = self.tls
            creds = grpc.ssl_server_credentials([(key, cert)])
            self.port = self.server.add_secure_port(address, creds)
        else:
            self.port = self.server.add_insecure_port(address)
        self.server.start()
        return self.port

    def stop(self):
        self.sync_frames.put(None)
        self.server.stop(0).wait()

    # --- sealing -----------------------------------------------------------------------------
    def _box(self, envelope):
        return Box(self.key, PublicKey(base64.b64decode(envelope.wg_pub_key)))

    def _open(self, request_bytes):
        env = self.pb.EncryptedMessage.FromString(request_bytes)
        return env, self._box(env).decrypt(env.body)

    def _seal(self, env, plaintext):
        body = bytes(self._box(env).encrypt(plaintext))
        if self.alter_reply:
            body = body[:-1] + bytes([body[-1] ^ 1])
        return self.pb.EncryptedMessage(wg_pub_key=self.public_b64, body=body, version=1).SerializeToString()

    def seal_for(self, client_b64, plaintext):
        box = Box(self.key, PublicKey(base64.b64decode(client_b64)))
        return self.pb.EncryptedMessage(wg_pub_key=self.public_b64, body=bytes(box.encrypt(plaintext)),
                                        version=1).SerializeToString()

    # --- handlers ----------------------------------------------------------------------------
    def _count(self, name):
        with self.lock:
            self.calls[name] += 1

    def _get_server_key(self, request, context):
        self._count("GetServerKey")
        if self.server_key_size is not None:
            n = self.server_key_size
            text_len = n - 1 - _varint_len(n)
            while 1 + _varint_len(text_len) + text_len < n:
                text_len += 1
            while 1 + _varint_len(text_len) + text_len > n:
                text_len -= 1
            reply = self.pb.ServerKeyResponse(key="A" * text_len).SerializeToString()
            assert len(reply) == n, (len(reply), n)
            return reply
        key = self.server_key_text if self.server_key_text is not None else self.public_b64
        return self.pb.ServerKeyResponse(key=key, version=1).SerializeToString()

    def _login(self, request, context):
        self._count("Login")
        env, plain = self._open(request)
        req = self.pb.LoginRequest.FromString(plain)
        with self.lock:
            self.logins.append({
                "setup_key": req.setup_key,
                "jwt_token": req.jwt_token,
                "hostname": req.meta.hostname,
                "meta_fields": [f.number for f, _ in req.meta.ListFields()],
                "peer_keys_ok": req.peer_keys.wg_pub_key == env.wg_pub_key.encode(),
                "has_peer_keys": req.HasField("peer_keys"),
            })
        if self.login_refusal:
            code, message = self.login_refusal
            context.abort(code, message)
        reply = self.pb.LoginResponse(peer_config=self.pb.PeerConfig(address="100.64.0.7/16"))
        return self._seal(env, reply.SerializeToString())

    def _extend(self, request, context):
        """Records the token; answers with `session_expires_at` (Unix seconds) or, when None, without it."""
        self._count("ExtendAuthSession")
        env, plain = self._open(request)
        req = self.pb.ExtendAuthSessionRequest.FromString(plain)
        with self.lock:
            self.extends.append({"jwt_token": req.jwt_token, "hostname": req.meta.hostname})
        reply = self.pb.ExtendAuthSessionResponse()
        if self.session_expires_at is not None:
            reply.session_expires_at.seconds = self.session_expires_at
        return self._seal(env, reply.SerializeToString())

    def _device_flow(self, request, context):
        self._count("GetDeviceAuthorizationFlow")
        env, plain = self._open(request)
        assert plain == b""
        flow = self.pb.DeviceAuthorizationFlow()
        if self.device_config is not None:
            flow.provider_config.CopyFrom(self.pb.ProviderConfig(**self.device_config))
        return self._seal(env, flow.SerializeToString())

    def _pkce_flow(self, request, context):
        self._count("GetPKCEAuthorizationFlow")
        if self.pkce_config == "unimplemented":
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "no browser flow")
        env, plain = self._open(request)
        assert plain == b""
        flow = self.pb.PkceAuthorizationFlow()
        if self.pkce_config is not None:
            flow.provider_config.CopyFrom(self.pb.ProviderConfig(**self.pkce_config))
        return self._seal(env, flow.SerializeToString())

    def _sync(self, request, context):
        self._count("Sync")
        env, plain = self._open(request)
        self.pb.SyncRequest.FromString(plain)
        # A stream the client gave up may still be in this loop: it must not take the next one's frames.
        frames = queue.Queue()
        self.sync_frames = frames
        context.send_initial_metadata(())
        while context.is_active():
            try:
                frame = frames.get(timeout=0.2)
            except queue.Empty:
                continue
            if frame is None:
                return
            if isinstance(frame, tuple) and frame[0] == "abort":
                context.abort(frame[1], frame[2])
            if isinstance(frame, tuple) and frame[0] == "raw":
                yield frame[1]
                continue
            yield self._seal(env, frame)
