#!/usr/bin/python3
"""aioice's STUN code and ours check each other's MESSAGE-INTEGRITY and FINGERPRINT.
Usage: stun_interop.py ICE_TOOL"""
import subprocess
import sys

from aioice import stun

tool = sys.argv[1]
key = "0123456789abcdefABCDEFxyzw789012"
failures = []

# Ours, checked by aioice: it verifies FINGERPRINT always and MESSAGE-INTEGRITY with the key.
ours = bytes.fromhex(subprocess.check_output([tool, "check-hex", key], text=True).strip())
message = stun.parse_message(ours, integrity_key=key.encode())
if message.attributes.get("USERNAME") != "remoteuf:localuf" or "USE-CANDIDATE" not in message.attributes:
    failures.append(f"aioice read our check wrongly: {message.attributes}")
try:
    stun.parse_message(ours, integrity_key=b"another key")
    failures.append("aioice accepted our check under another key")
except ValueError:
    pass

# aioice's, checked by us.
theirs = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
theirs.attributes["USERNAME"] = "abcd:efgh"
theirs.attributes["PRIORITY"] = 1853824767
theirs.attributes["ICE-CONTROLLED"] = 1234567890123
theirs.add_message_integrity(key.encode())
wire = bytes(theirs).hex()
for k, expected in ((key, 0), (key + "x", 1)):
    rc = subprocess.run([tool, "verify", k, wire]).returncode
    if rc != expected:
        failures.append(f"verify with key {k!r}: exit {rc}, expected {expected}")

# An answer as aioice writes it (XOR-MAPPED-ADDRESS, integrity) verifies as well.
answer = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.RESPONSE)
answer.attributes["XOR-MAPPED-ADDRESS"] = ("192.0.2.1", 3478)
answer.add_message_integrity(key.encode())
if subprocess.run([tool, "verify", key, bytes(answer).hex()]).returncode != 0:
    failures.append("aioice's success response did not verify")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
