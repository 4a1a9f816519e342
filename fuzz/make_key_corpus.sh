#!/bin/bash
# Makes the seed corpora of the armor, key, detached and statement targets
# with gpg and sq, and the keys the detached target checks against
# (detached_keys.h). Run it again only to replace them together. The seeds
# named built-* come from the test packet builder (version 6, Ed448 and X448
# keys that no tool here makes) and are kept as they are.
set -euo pipefail
cd "$(dirname "$0")"
H=$(mktemp -d); chmod 700 $H
T=$(mktemp -d)
trap 'gpgconf --homedir $H --kill gpg-agent; rm -rf $H $T' EXIT
g() { gpg --homedir $H --batch --no-tty --pinentry-mode loopback --passphrase '' "$@" 2>/dev/null; }
fpr() { g --with-colons --list-keys "$1" | awk -F: '/^fpr/{print $10; exit}'; }

g --quick-gen-key "Ed Fuzz <ed@example.org>" ed25519 sign,cert never 2>/dev/null
ED=$(fpr ed@example.org)
g --quick-add-key $ED cv25519 encr never 2>/dev/null
g --quick-add-key $ED ed25519 sign never 2>/dev/null
g --quick-gen-key "Rsa Fuzz <rsa@example.org>" rsa3072 sign,cert never 2>/dev/null
RSA=$(fpr rsa@example.org)
g --quick-add-key $RSA rsa3072 encr never 2>/dev/null
g --quick-gen-key "Nist Fuzz <nist@example.org>" nistp256 sign,cert never 2>/dev/null
g --quick-add-key $(fpr nist@example.org) nistp256 encr never 2>/dev/null
g --quick-gen-key "Dsa Fuzz <dsa@example.org>" dsa2048 sign,cert never 2>/dev/null
g --quick-add-key $(fpr dsa@example.org) elg2048 encr never 2>/dev/null
g --quick-gen-key "Revoked Fuzz <rev@example.org>" ed25519 sign,cert never 2>/dev/null
REV=$(fpr rev@example.org)
g --quick-add-uid $REV "Second <second@example.org>"
g --quick-revoke-uid $REV "Second <second@example.org>"
sq key generate --userid "<sq@example.org>" --export $T/sq.pgp 2>/dev/null
SQ=$(sq inspect $T/sq.pgp | awk '/Fingerprint:/{print $2; exit}')

{ echo "// Made by make_key_corpus.sh together with corpus/detached/."
  echo "constexpr const char* kDetachedKeys[] = {"
  for k in $ED $RSA; do echo "R\"($(g --armor --export $k))\","; done
  echo "R\"($(sq key extract-cert $T/sq.pgp))\","
  echo "};"
  echo "constexpr const char* kDetachedText ="
  echo "    \"mervanto-key-transition-v1\\nemail: ed@example.org\\nold: $ED\\nnew: $RSA\\ndate: 2025-01-01T00:00:00Z\\n\";"
} > detached_keys.h
text="mervanto-key-transition-v1
email: ed@example.org
old: $ED
new: $RSA
date: 2025-01-01T00:00:00Z
"
printf '%s' "$text" > $T/text

mkdir -p corpus/armor corpus/key corpus/detached corpus/statement
rm -f corpus/{armor,key,detached,statement}/gen-*
i=0
for k in $ED $RSA $(fpr nist@example.org) $(fpr dsa@example.org) $REV; do
  i=$((i+1))
  g --export $k > corpus/key/gen-gpg-$i
  g --export-secret-keys $k > corpus/key/gen-gpg-secret-$i
  g --armor --export $k > corpus/armor/gen-key-$i
done
sq key extract-cert --binary $T/sq.pgp > corpus/key/gen-sq
cp $T/sq.pgp corpus/key/gen-sq-secret

# Detached seeds: one byte choosing the key (0 gpg Ed25519, 1 gpg RSA, 2 sq),
# then the signature, binary or armored.
seed() { local name=$1 key=$2; shift 2; { printf "\\x$key"; cat; } > corpus/detached/gen-$name; }
g --local-user "$ED!" --detach-sign < $T/text | seed ed 00
g --local-user "$ED!" --armor --detach-sign < $T/text | seed ed-armored 00
g --local-user "$ED!" --detach-sign --digest-algo SHA1 < $T/text | seed ed-sha1 00
g --local-user "$ED!" --detach-sign --textmode < $T/text | seed ed-text 00
SUB=$(g --with-colons --list-keys $ED | awk -F: '/^fpr/{f=$10} END{print f}')
g --local-user "$SUB!" --detach-sign < $T/text | seed ed-subkey 00
g --local-user "$RSA!" --detach-sign < $T/text | seed rsa 01
g --local-user "$RSA!" --detach-sign --digest-algo SHA512 < $T/text | seed rsa-sha512 01
sq sign --detached --binary --signer-key $T/sq.pgp < $T/text | seed sq 02
sq sign --detached --binary --signer-key $T/sq.pgp --notation '!x@example.org' y < $T/text | seed sq-critical 02
g --local-user "$ED!" --armor --detach-sign < $T/text > corpus/armor/gen-signature
g --local-user "$ED!" --armor --sign < $T/text > corpus/armor/gen-message

printf '%s' "$text" > corpus/statement/gen-statement
printf '%s' "${text//$'\n'/$'\r\n'}" > corpus/statement/gen-crlf
printf '0x%s' "$ED" > corpus/statement/gen-fingerprint
echo "$ED" | sed 's/..../& /g' > corpus/statement/gen-grouped
