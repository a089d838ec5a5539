#!/usr/bin/python3
"""aioice as the ICE peer of our agent (driven through ice_tool's line protocol):
credentials and candidates are swapped, both sides nominate, a datagram crosses
the path each way. Usage: aioice_peer.py controlling|controlled -- TOOL_COMMAND...
(the role is aioice's; our agent takes the other)."""
import asyncio
import sys

import aioice

role = sys.argv[1]
tool_cmd = sys.argv[sys.argv.index("--") + 1:]


async def expect(lines, prefix, timeout):
    async def wait():
        while True:
            line = await lines.get()
            if line.startswith(prefix):
                return line[len(prefix):]
    return await asyncio.wait_for(wait(), timeout)


async def main():
    conn = aioice.Connection(ice_controlling=(role == "controlling"), use_ipv6=False)
    await conn.gather_candidates()
    ours = "controlled" if role == "controlling" else "controlling"
    proc = await asyncio.create_subprocess_exec(*tool_cmd, "peer", ours, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    lines = asyncio.Queue()
    got_candidate = asyncio.Event()

    async def pump():
        while True:
            raw = await proc.stdout.readline()
            if not raw:
                await lines.put("eof")
                return
            line = raw.decode().rstrip("\n")
            print("tool:", line, flush=True)
            if line.startswith("cand candidate:"):
                await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[len("cand candidate:"):]))
                got_candidate.set()
            await lines.put(line)

    def send(line):
        proc.stdin.write((line + "\n").encode())

    reader = asyncio.ensure_future(pump())
    try:
        creds = await expect(lines, "cred ", 5)
        conn.remote_username, conn.remote_password = creds.split(":", 1)
        send(f"cred {conn.local_username}:{conn.local_password}")
        for c in conn.local_candidates:
            send("cand candidate:" + c.to_sdp())
        await asyncio.wait_for(got_candidate.wait(), 5)
        await asyncio.wait_for(conn.connect(), 10)
        nominated = await expect(lines, "nominated ", 10)
        print("our agent nominated", nominated, flush=True)

        await conn.send(b"hello from aioice")
        got = await expect(lines, "data ", 5)
        assert got == "hello from aioice", got
        send("send hello from sivex")
        data = await asyncio.wait_for(conn.recv(), 5)
        assert data == b"hello from sivex", data
        print("OK", flush=True)
    finally:
        send("quit")
        await asyncio.wait_for(proc.wait(), 5)
        reader.cancel()
        await conn.close()


asyncio.run(main())
