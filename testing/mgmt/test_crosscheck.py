"""Sealed boxes against PyNaCl and message bytes against the Python protobuf runtime.

usage: test_crosscheck.py DRIVER [case ...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google.protobuf.descriptor import FieldDescriptor as F  # noqa: E402
from nacl.exceptions import CryptoError  # noqa: E402
from nacl.public import Box, PrivateKey, PublicKey  # noqa: E402

from harness import Driver, expect, load_pb, run_cases, tempdir  # noqa: E402

DRIVER = sys.argv.pop(1)
TMP = tempdir()
pb = load_pb(TMP.name)

# WireGuard-style private keys are stored unclamped; both sides must clamp alike.
A_SK = bytes(range(1, 33))
B_SK = bytes(range(200, 232))
NONCE = bytes(range(50, 74))


def pub(sk):
    return bytes(PrivateKey(sk).public_key)


def sealed_box_vs_pynacl():
    d = Driver(DRIVER)
    try:
        for msg in [b"", b"x", b"hello management" * 50]:
            theirs = bytes(Box(PrivateKey(A_SK), PublicKey(pub(B_SK))).encrypt(msg, NONCE))
            ours = d("seal %s %s %s %s" % (A_SK.hex(), pub(B_SK).hex(), NONCE.hex(), msg.hex()))
            expect(ours, "ok " + theirs.hex(), "same bytes for a fixed nonce, len %d" % len(msg))
            mine = bytes.fromhex(d("seal_random %s %s %s" % (A_SK.hex(), pub(B_SK).hex(), msg.hex()))[3:])
            expect(Box(PrivateKey(B_SK), PublicKey(pub(A_SK))).decrypt(mine), msg, "PyNaCl opens ours")
            other = bytes(Box(PrivateKey(B_SK), PublicKey(pub(A_SK))).encrypt(msg))
            expect(d("open %s %s %s" % (A_SK.hex(), pub(B_SK).hex(), other.hex())), "ok " + msg.hex(),
                   "we open PyNaCl's")
        box = bytes(Box(PrivateKey(B_SK), PublicKey(pub(A_SK))).encrypt(b"abc"))
        for length, want in [(23, "err ciphertext too short"), (24, "err decrypt failed"), (39, "err decrypt failed")]:
            expect(d("open %s %s %s" % (A_SK.hex(), pub(B_SK).hex(), box[:length].hex())), want, "len %d" % length)
        altered = box[:-1] + bytes([box[-1] ^ 0x80])
        expect(d("open %s %s %s" % (A_SK.hex(), pub(B_SK).hex(), altered.hex())), "err decrypt failed")
        # A low-order key: PyNaCl refuses it, and so do we.
        try:
            Box(PrivateKey(A_SK), PublicKey(bytes(32)))
            raise AssertionError("PyNaCl accepted the zero key")
        except CryptoError:
            pass
        expect(d("seal %s %s %s 00" % (A_SK.hex(), bytes(32).hex(), NONCE.hex())), "err encrypt failed")
    finally:
        d.close()


def filled(cls, depth=0):
    """An instance with every field set to a distinct non-default value (two entries per list)."""
    m = cls()
    for f in cls.DESCRIPTOR.fields:
        n = f.number
        values = []
        if f.type == F.TYPE_MESSAGE:
            if depth > 3:
                continue
            sub = getattr(pb, f.message_type.name)
            values = [filled(sub, depth + 1), filled(sub, depth + 1)]
        elif f.type == F.TYPE_STRING:
            values = ["s%d-é" % n, "t%d" % n]
        elif f.type == F.TYPE_BYTES:
            values = [bytes([n, 0, 255]), b"\x01"]
        elif f.type == F.TYPE_BOOL:
            values = [True, True]
        elif f.type in (F.TYPE_INT64, F.TYPE_INT32):
            values = [-n if n % 2 else n * 1000003, n]
        else:
            values = [n * 2 ** 40, n]
        if f.label == F.LABEL_REPEATED:
            for v in values:
                if f.type == F.TYPE_MESSAGE:
                    getattr(m, f.name).add().CopyFrom(v)
                else:
                    getattr(m, f.name).append(v)
        elif f.type == F.TYPE_MESSAGE:
            getattr(m, f.name).CopyFrom(values[0])
        else:
            setattr(m, f.name, values[0])
    return m


def every_message_both_ways():
    d = Driver(DRIVER)
    try:
        names = list(pb.DESCRIPTOR.message_types_by_name)
        expect(len(names), 34, "message count")
        for name in names:
            cls = getattr(pb, name)
            for sample in (cls(), filled(cls)):
                wire = sample.SerializeToString()
                got = d("roundtrip %s %s" % (name, wire.hex()))
                expect(got, "ok " + wire.hex(), name + ": our decode + encode gives Python's bytes")
                expect(cls.FromString(bytes.fromhex(got[3:])), sample, name + ": Python reads ours")
        meta = pb.PeerSystemMeta.FromString(bytes.fromhex(d("system_meta h")[3:]))
        expect([f.number for f, _ in meta.ListFields()], [1, 2, 6, 7, 8], "system_meta fields")
        expect((meta.hostname, meta.os_family, meta.os, meta.client_version, meta.ui_version),
               ("h", "linux", "Linux", "0.2.40", "sivex-vpn/0.2.40"))
        expect(d("roundtrip RemotePeerConfig 2202c328"), "err decode", "invalid UTF-8 refused")
    finally:
        d.close()


run_cases({
    "sealed_box_vs_pynacl": sealed_box_vs_pynacl,
    "every_message_both_ways": every_message_both_ways,
}, sys.argv)
