#!/bin/bash
# Writes the decompression bombs the signed-message reader must stop early:
# the seeds' one-pass announcement of the fuzz key, then a literal of 1 GiB
# of zeros inside BZip2, inside ZIP inside ZIP, and inside ZLIB inside ZLIB.
# Each is a few hundred bytes to a few KB.
set -euo pipefail
cd "$(dirname "$0")"
python3 - corpus/signed_message/uncompressed findings/signed_message <<'PY'
import bz2, sys, zlib
seed, out = sys.argv[1], sys.argv[2]
data = open(seed, "rb").read()
assert data[0] == 0x90, "the seed must open with an old-format one-pass packet"
announce = data[:2 + data[1]]
GiB = 1 << 30

def header(tag, n):
    return bytes([0xC0 | tag, 0xFF]) + n.to_bytes(4, "big")

def packet(tag, body):
    return header(tag, len(body)) + body

def literal_zeros(compressor):
    # A binary literal with no name or date, fed in pieces so memory stays small.
    out = [compressor.compress(header(11, 6 + GiB) + b"b\0\0\0\0\0")]
    chunk = bytes(1 << 20)
    for _ in range(GiB // len(chunk)):
        out.append(compressor.compress(chunk))
    out.append(compressor.flush())
    return b"".join(out)

def deflate(raw_wbits, data):
    c = zlib.compressobj(9, zlib.DEFLATED, raw_wbits)
    return c.compress(data) + c.flush()

bz = literal_zeros(bz2.BZ2Compressor(9))
open(out + "/bomb_bzip2", "wb").write(announce + packet(8, b"\x03" + bz))

inner = literal_zeros(zlib.compressobj(9, zlib.DEFLATED, -15))
outer = deflate(-15, packet(8, b"\x01" + inner))
open(out + "/bomb_zip_in_zip", "wb").write(announce + packet(8, b"\x01" + outer))

inner = literal_zeros(zlib.compressobj(9, zlib.DEFLATED, 15))
outer = deflate(15, packet(8, b"\x02" + inner))
open(out + "/bomb_zlib_in_zlib", "wb").write(announce + packet(8, b"\x02" + outer))
PY
ls -l findings/signed_message
