#!/bin/bash
# Makes the seed corpus of the compression target from gpg's compressed data
# packets: the body after the algorithm byte, behind the target's selector
# byte (bits 0-1 the outer algorithm, 2-3 the inner one, bit 4 nesting).
set -euo pipefail
cd "$(dirname "$0")"
H=$(mktemp -d); chmod 700 $H
trap 'gpgconf --homedir $H --kill gpg-agent; rm -rf $H' EXIT
C=corpus/compression
rm -rf $C; mkdir -p $C
text=$(for i in $(seq 1 40); do echo "Line $i of the minutes, repeated to give the coder something to do."; done)
for algo in zip zlib bzip2; do
  printf '%s' "$text" | gpg --homedir $H --batch --no-tty --compress-algo $algo --store > $H/$algo.pgp 2>/dev/null
done
python3 - "$H" "$C" <<'PY'
import sys
h, c = sys.argv[1], sys.argv[2]
def body(packet):
    # One old- or new-format packet header, then the algorithm byte.
    tag = packet[0]
    if tag & 0x40:
        n = packet[1]
        if n < 192: start = 2
        elif n < 224: start = 3
        else: start = 6 if n == 255 else 2  # partial lengths: gpg's stream of one chunk
    else:
        start = {0: 2, 1: 3, 2: 5, 3: 1}[tag & 3]
    return packet[start], packet[start + 1:]
ids = {"zip": 1, "zlib": 2, "bzip2": 3}
bodies = {}
for name, algo in ids.items():
    got, data = body(open("%s/%s.pgp" % (h, name), "rb").read())
    assert got == algo, (name, got)
    bodies[name] = data
    open("%s/%s" % (c, name), "wb").write(bytes([algo]) + data)
# Nested: the compressed body of one algorithm, compressed again by another.
import zlib, bz2
d = zlib.compressobj(6, zlib.DEFLATED, -15)
open(c + "/zlib_in_zip", "wb").write(bytes([0x10 | (2 << 2) | 1]) + d.compress(bodies["zlib"]) + d.flush())
open(c + "/bzip2_in_zlib", "wb").write(bytes([0x10 | (3 << 2) | 2]) + zlib.compress(bodies["bzip2"]))
open(c + "/zip_in_bzip2", "wb").write(bytes([0x10 | (1 << 2) | 3]) + bz2.compress(bodies["zip"]))
open(c + "/stored", "wb").write(bytes([0]) + b"plain bytes, no coder")
PY
