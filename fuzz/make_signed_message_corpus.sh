#!/bin/bash
# Makes the seed corpus of the signed-message target with gpg, and the public
# key it verifies against (signed_message_key.h). Run it again only to
# replace both together.
set -euo pipefail
cd "$(dirname "$0")"
H=$(mktemp -d); chmod 700 $H
g() { gpg --homedir $H --batch --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
g --quick-gen-key "Fuzz Sender <fuzz@example.org>" ed25519 sign,cert never 2>/dev/null
FPR=$(g --with-colons --list-keys fuzz@example.org | awk -F: '/^fpr/{print $10; exit}')
g --quick-add-key $FPR ed25519 sign never 2>/dev/null
SUB=$(g --with-colons --list-keys fuzz@example.org | awk -F: '/^fpr/{f=$10} END{print f}')
g --quick-gen-key "Other <other@example.org>" ed25519 sign,cert never 2>/dev/null
OTHER=$(g --with-colons --list-keys other@example.org | awk -F: '/^fpr/{print $10; exit}')
{ echo "// Made by make_signed_message_corpus.sh together with corpus/signed_message/."
  echo "constexpr const char* kSignerKey = R\"("
  g --armor --export $FPR
  echo ")\";"; } > signed_message_key.h
C=corpus/signed_message
rm -rf $C; mkdir -p $C
text="Minutes of the meeting, line one.
Line two, with numbers 12345 and a tab	here.
"
s() { local name=$1; shift; printf '%s' "$text$text" | g --local-user "$FPR!" --set-filename "notes.txt" "$@" --sign > $C/$name; }
s zip
s uncompressed -z 0
s zlib --compress-algo zlib
s bzip2 --compress-algo bzip2
s textmode --textmode -z 0
s sha1 --digest-algo SHA1 -z 0
s sha512 --digest-algo SHA512
printf '%s' "$text" | g --local-user "$SUB!" --sign -z 0 > $C/subkey
printf '%s' "$text" | g --local-user "$FPR!" --local-user "$OTHER!" --sign > $C/two_signers
printf '%s' "$text" | g --local-user "$OTHER!" --sign -z 0 > $C/other_signer
printf '%s' "$text" | g --store -z 0 > $C/literal_only
f=$H/file.txt; printf '%s' "$text" > $f
g --local-user "$FPR!" -z 0 --output $C/from_file --sign $f
printf '' | g --local-user "$FPR!" --sign -z 0 > $C/empty_content
# Nested compression: the uncompressed message inside ZLIB inside ZIP.
python3 - "$C" <<'PY'
import sys, zlib
c = sys.argv[1]
inner = open(c + "/uncompressed", "rb").read()
def packet(tag, body):
    n = len(body)
    assert n < 8384
    if n < 192: hdr = bytes([n])
    else: n -= 192; hdr = bytes([(n >> 8) + 192, n & 0xFF])
    return bytes([0xC0 | tag]) + hdr + body
zl = zlib.compress(inner)
d = zlib.compressobj(6, zlib.DEFLATED, -15)
raw = d.compress(packet(8, b"\x02" + zl)) + d.flush()
open(c + "/nested", "wb").write(packet(8, b"\x01" + raw))
PY
gpgconf --homedir $H --kill gpg-agent; rm -rf $H
