#!/bin/bash
# Makes the seed corpus of the sealed target: messages in the shape our
# library seals, under the target's fixed session key (32 bytes of 0x42,
# AES-256), with partial and fixed lengths, and the shapes around it that the
# reader must hand back (no integrity code, compression inside, version 2).
# Needs python3 with the cryptography package.
set -euo pipefail
cd "$(dirname "$0")"
C=corpus/sealed
rm -rf $C; mkdir -p $C
python3 - "$C" <<'PY'
import hashlib, os, sys, warnings
warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

out = sys.argv[1]
key = bytes([0x42]) * 32

def header(tag, n):
    if n < 192: return bytes([0xC0 | tag, n])
    if n < 8384: n -= 192; return bytes([0xC0 | tag, 192 + (n >> 8), n & 0xFF])
    return bytes([0xC0 | tag, 0xFF]) + n.to_bytes(4, "big")

def packet(tag, body, chunk=None):
    if chunk is None or len(body) <= chunk: return header(tag, len(body)) + body
    bits = chunk.bit_length() - 1
    out = bytes([0xC0 | tag])
    while len(body) > chunk:
        out += bytes([0xE0 | bits]) + body[:chunk]
        body = body[chunk:]
    return out + header(tag, len(body))[1:] + body

def literal(content, chunk=None):
    return packet(11, b"b\x04name\x00\x00\x00\x00" + content, chunk)

def sealed(inner, mdc=True, version=1, chunk=512, skesk=False):
    prefix = bytes(range(16)); prefix += prefix[14:16]
    plain = prefix + inner
    if mdc:
        plain += b"\xD3\x14"; plain += hashlib.sha1(plain).digest()
    enc = Cipher(algorithms.AES(key), modes.CFB(bytes(16))).encryptor()
    body = bytes([version]) + enc.update(plain) + enc.finalize()
    head = packet(3, b"\x04\x09\x00\x08") if skesk else packet(1, bytes([3]) + bytes(8) + b"\x12\xAA\xBB")
    return head + packet(18, body, chunk)

def write(name, data):
    open(os.path.join(out, name), "wb").write(data)

text = b"Quarterly figures, first draft.\n"
write("small", sealed(literal(text)))
write("fixed_lengths", sealed(literal(text), chunk=None))
write("partial_literal", sealed(literal(text * 100, chunk=512)))
write("two_packets_of_keys", packet(1, bytes([3]) + bytes(8) + b"\x12\xCC") + sealed(literal(text)))
write("no_mdc", sealed(literal(text), mdc=False))
write("compressed_inside", sealed(packet(8, b"\x00" + literal(text))))
write("two_files", sealed(literal(b"one") + literal(b"two")))
write("version2", sealed(literal(text), version=2))
write("passphrase_first", sealed(literal(text), skesk=True))
PY
ls $C
