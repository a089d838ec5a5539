"""An HTTP/2 server that misbehaves on purpose, for what a real gRPC server will not do.

The request path picks the reply: a non-200 status, a dropped connection, a trailers-only status, RST_STREAM, GOAWAY, an
oversize length prefix, a compressed-flag message, a reply without grpc-status. With
withhold_ping_ack set, PINGs are never answered.
"""
import socket
import struct
import threading

import h2.config
import h2.connection
import h2.events
import h2.errors


# The response headers of every call that gets as far as a gRPC reply.
_GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def _grpc_frame(body, compressed=False):
    return struct.pack(">BI", 1 if compressed else 0, len(body)) + body


class MisbehavingServer:
    def __init__(self, withhold_ping_ack=False):
        self.withhold_ping_ack = withhold_ping_ack
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.pings = 0
        self.resets = 0  # streams the client cancelled
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.stopped = True
        self.sock.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, sock):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        paths = {}
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    return
                events = conn.receive_data(data)
                ping = False
                for ev in events:
                    if isinstance(ev, h2.events.PingReceived):
                        self.pings += 1
                        ping = True
                    elif isinstance(ev, h2.events.RequestReceived):
                        headers = dict(ev.headers)
                        paths[ev.stream_id] = headers[":path"]
                        if headers[":path"].endswith("/echo"):
                            # Bidirectional echo: headers at once, the call's metadata as the first message.
                            conn.send_headers(ev.stream_id, _GRPC_HEADERS)
                            peer = headers.get("x-wiretrustee-peer-id", "").encode()
                            conn.send_data(ev.stream_id, _grpc_frame(peer))
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        if paths.get(ev.stream_id, "").endswith("/echo") and ev.data:
                            conn.send_data(ev.stream_id, ev.data)
                    elif isinstance(ev, h2.events.StreamReset):
                        self.resets += 1
                    elif isinstance(ev, h2.events.StreamEnded):
                        path = paths.get(ev.stream_id, "")
                        if path.endswith("/echo"):
                            conn.send_headers(ev.stream_id, [("grpc-status", "0")], end_stream=True)
                        elif path.endswith("/hangup"):
                            # Headers, then the connection is dropped without a word.
                            conn.send_headers(ev.stream_id, _GRPC_HEADERS)
                            sock.sendall(conn.data_to_send())
                            return
                        else:
                            self._reply(conn, ev.stream_id, path)
                out = conn.data_to_send()
                if ping and self.withhold_ping_ack:
                    continue  # h2 queued the ACK; dropping the bytes withholds it
                if out:
                    sock.sendall(out)
        except (OSError, h2.exceptions.ProtocolError):
            return
        finally:
            sock.close()

    def _reply(self, conn, sid, path):
        mode = path.rsplit("/", 1)[-1]
        if mode.startswith("http"):
            conn.send_headers(sid, [(":status", mode[4:]), ("content-type", "text/plain")], end_stream=True)
        elif mode == "trailers_only":
            conn.send_headers(sid, _GRPC_HEADERS + [("grpc-status", "7"), ("grpc-message", "no%20way%21")],
                              end_stream=True)
        elif mode == "rst_refused":
            conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
        elif mode == "rst_cancel":
            conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        elif mode == "rst_calm":
            conn.reset_stream(sid, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        elif mode == "goaway":
            conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
        elif mode == "oversize":
            # Announces 5 MiB and sends none of it: only a check on the prefix ends this call.
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_data(sid, struct.pack(">BI", 0, 5 * 1024 * 1024))
        elif mode == "compressed":
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_data(sid, _grpc_frame(b"abc", compressed=True))
        elif mode == "no_status":
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_data(sid, _grpc_frame(b"abc"), end_stream=True)
        elif mode == "two_messages":
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_data(sid, _grpc_frame(b"a") + _grpc_frame(b"b"))
            conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
        elif mode == "no_message":
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
        elif mode == "big_status":
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_headers(sid, [("grpc-status", "99"), ("grpc-message", "odd")], end_stream=True)
        else:  # ok
            conn.send_headers(sid, _GRPC_HEADERS)
            conn.send_data(sid, _grpc_frame(b"hello"))
            conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
