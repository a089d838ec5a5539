"""A fake mesh relay over TLS for the relay client's tests, written from the wire protocol alone.

Modes:
  route   python3-websockets server: checks the Auth message, answers AuthResponse, routes Transport
          messages between authenticated peers by their ids, sends HealthChecks, pings the client.
  refuse  like route, but answers the Auth message with a WebSocket Close.
  stall   accepts TCP connections and never answers (not even the TLS handshake).
  raw     hand-made WebSocket over TLS: reads the upgrade request, then runs a script of steps
          ("send:HEX", "recv", "sleep:SECONDS", "close") per connection; for replies and frames no
          WebSocket library would produce (a frame in the same write as the 101, oversize frames...).
Every mode writes what it saw to the journal, one JSON object per line.
Run with Debian's /usr/bin/python3 (python3-websockets)."""
import argparse
import asyncio
import json
import ssl
import struct

PARSER = argparse.ArgumentParser()
PARSER.add_argument("--port", type=int, required=True)
PARSER.add_argument("--host", default="127.0.0.1")
PARSER.add_argument("--cert")
PARSER.add_argument("--key")
PARSER.add_argument("--mode", default="route", choices=["route", "refuse", "stall", "raw"])
PARSER.add_argument("--journal", required=True)
PARSER.add_argument("--instance", default="rels://relay.test:443")
PARSER.add_argument("--health", type=float, default=1.0, help="seconds between HealthChecks")
PARSER.add_argument("--ping", type=float, default=1.0, help="seconds between pings (route mode)")
PARSER.add_argument("step", nargs="*", help="raw mode script")
ARGS = PARSER.parse_args()

JOURNAL = open(ARGS.journal, "a", buffering=1)
CONN_IDS = iter(range(1, 1 << 30))


def journal(**event):
    JOURNAL.write(json.dumps(event) + "\n")


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    return ctx


# ---- route and refuse: a real WebSocket peer ----
PEERS = {}


async def health_checks(ws):
    while True:
        await asyncio.sleep(ARGS.health)
        await ws.send(b"\x01\x05")


async def route_handler(ws, path):
    import websockets
    conn = next(CONN_IDS)
    journal(event="upgrade", conn=conn, path=path, headers=list(ws.request_headers.raw_items()))
    if path != "/relay":
        await ws.close(1008)
        return
    first = await ws.recv()
    if not isinstance(first, bytes) or first[:6] != b"\x01\x06\x21\x12\xa4\x42" or len(first) < 42:
        journal(event="bad_auth", conn=conn, data=first.hex() if isinstance(first, bytes) else first)
        await ws.close(1002)
        return
    me, token = first[6:42], first[42:]
    journal(event="auth", conn=conn, id=me.hex(), token=token.hex())
    if ARGS.mode == "refuse":
        await ws.close(1008, "refused")
        return
    PEERS[me] = ws
    await ws.send(b"\x01\x07" + ARGS.instance.encode())
    checker = asyncio.ensure_future(health_checks(ws))
    try:
        async for m in ws:
            if not isinstance(m, bytes) or len(m) < 2:
                journal(event="odd", conn=conn)
            elif m[:2] == b"\x01\x03" and len(m) >= 38:
                dst = m[2:38]
                journal(event="transport", conn=conn, src=me.hex(), dst=dst.hex(), len=len(m) - 38)
                peer = PEERS.get(dst)
                if peer is not None:
                    await peer.send(b"\x01\x03" + me + m[38:])
            elif m == b"\x01\x05":
                journal(event="health_reply", conn=conn)
            else:
                journal(event="message", conn=conn, data=m[:8].hex())
    except websockets.ConnectionClosed:
        pass  # the client never sends a Close frame
    finally:
        checker.cancel()
        if PEERS.get(me) is ws:
            del PEERS[me]
        journal(event="closed", conn=conn)


async def serve_route():
    import websockets
    async with websockets.serve(route_handler, ARGS.host, ARGS.port, ssl=tls_context(),
                                ping_interval=ARGS.ping, ping_timeout=ARGS.ping * 3, max_size=1 << 20) as server:
        journal(event="listening", port=server.sockets[0].getsockname()[1])
        await asyncio.Future()


# ---- stall ----
async def serve_stall():
    held = []

    async def hold(reader, writer):
        journal(event="accepted")
        held.append(writer)

    server = await asyncio.start_server(hold, ARGS.host, ARGS.port)
    journal(event="listening", port=server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


# ---- raw ----
async def read_client_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
    data = bytearray(await reader.readexactly(n))
    for i in range(n):
        data[i] ^= mask[i & 3]
    return {"fin": bool(b0 & 0x80), "opcode": b0 & 0x0F, "masked": bool(b1 & 0x80), "header": bytes([b0, b1]).hex(),
            "data": bytes(data).hex()}


async def raw_handler(reader, writer):
    conn = next(CONN_IDS)
    try:
        request = await reader.readuntil(b"\r\n\r\n")
        journal(event="request", conn=conn, text=request.decode("latin-1"))
        for step in ARGS.step:
            kind, _, arg = step.partition(":")
            if kind == "send":
                writer.write(bytes.fromhex(arg))
                await writer.drain()
            elif kind == "recv":
                frame = await read_client_frame(reader)
                journal(event="frame", conn=conn, **frame)
            elif kind == "sleep":
                await asyncio.sleep(float(arg))
            elif kind == "close":
                writer.close()
                return
        while True:  # then keep reading what the client sends
            frame = await read_client_frame(reader)
            journal(event="frame", conn=conn, **frame)
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.LimitOverrunError):
        pass
    finally:
        journal(event="closed", conn=conn)
        writer.close()


async def serve_raw():
    server = await asyncio.start_server(raw_handler, ARGS.host, ARGS.port, ssl=tls_context(), limit=1 << 16)
    journal(event="listening", port=server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


asyncio.run({"route": serve_route, "refuse": serve_route, "stall": serve_stall, "raw": serve_raw}[ARGS.mode]())
