#!/bin/bash
# Makes the seed corpus of the payload target with gpg, and the public key it
# verifies against (payload_key.h): signed messages as gpg hands them to get
# after decryption, with the file names a sender might put in them. Run it
# again only to replace both together.
set -euo pipefail
cd "$(dirname "$0")"
H=$(mktemp -d); chmod 700 $H
trap 'gpgconf --homedir $H --kill gpg-agent; rm -rf $H' EXIT
g() { gpg --homedir $H --batch --no-tty --pinentry-mode loopback --passphrase '' "$@" 2>/dev/null; }
g --quick-gen-key "Payload Sender <payload@example.org>" ed25519 sign,cert never
FPR=$(g --with-colons --list-keys payload@example.org | awk -F: '/^fpr/{print $10; exit}')
{ echo "// Made by make_payload_corpus.sh together with corpus/payload/."
  echo "constexpr const char* kPayloadKey = R\"("
  g --armor --export $FPR
  echo ")\";"; } > payload_key.h
C=corpus/payload
rm -rf $C; mkdir -p $C
text="Quarterly figures, first draft.
"
s() { local name=$1 file=$2; shift 2; printf '%s' "$text" | g --local-user "$FPR!" --set-filename "$file" "$@" --sign > $C/$name; }
s plain report.pdf
s zlib report.pdf --compress-algo zlib
s bzip2 report.pdf --compress-algo bzip2
s uncompressed report.pdf -z 0
s traversal "../../.bashrc" -z 0
s windows_path 'C:\Users\dan\evil.exe' -z 0
s control_chars "$(printf 'a\033[2Jb\tc.txt')" -z 0
s console _CONSOLE -z 0
s long_name "$(printf 'n%.0s' $(seq 1 300)).txt" -z 0
s dots "...hidden" -z 0
