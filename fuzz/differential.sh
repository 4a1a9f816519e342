#!/bin/bash
# Compares our reader with gpg and sq on random well-formed keys and signed
# messages they make: for each key, the fingerprint we read must be the one
# the maker reports, and we must accept every key they made; for each message
# (random or text content, signed with a random compression choice), we must
# find it good and give back the content. Run by
# scripts/fuzz --differential; ROUNDS keys and messages per maker (10 by
# default).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-10}
dir=build-test
cmake --build "$dir" -j2 --target key_verdict message_verdict >/dev/null
verdict=$dir/fuzz/key_verdict
messageVerdict=$dir/fuzz/message_verdict
H=$(mktemp -d); chmod 700 $H
trap 'gpgconf --homedir $H --kill gpg-agent; rm -rf $H' EXIT
g() { gpg --homedir $H --batch --no-tty --pinentry-mode loopback --passphrase '' "$@" 2>/dev/null; }
gpgAlgos=(ed25519 rsa2048 rsa3072 nistp256 nistp384 nistp521 brainpoolP256r1 dsa2048)
sqProfiles=(cv25519 rsa3k rsa4k)  # what sq 0.27 offers
agree=0 differ=0
check() {  # maker, expected fingerprint, armored key file
  local got
  got=$("$verdict" <"$3" | head -1) || true
  if [ "$got" = "$2" ]; then
    agree=$((agree + 1))
  else
    differ=$((differ + 1))
    echo "DIFFER $1: maker says $2, we say $got (key kept in $3.kept)"
    cp "$3" "$3.kept"; cp "$3" "/tmp/differential-$1-$2.asc"
  fi
}
checkMessage() {  # maker, armored key file, signed message, original content
  local got
  got=$("$messageVerdict" "$2" "$3" "$4") || true
  if [ "$got" = good ]; then
    agree=$((agree + 1))
  else
    differ=$((differ + 1))
    echo "DIFFER $1: the maker signed it, we say $got (kept in /tmp/differential-$1-message.*)"
    cp "$2" "/tmp/differential-$1-message.asc"; cp "$3" "/tmp/differential-$1-message.pgp"
    cp "$4" "/tmp/differential-$1-message.content"
  fi
}
# Content of a random size, random bytes or lines of text.
content() {
  local n=$((RANDOM * 8 + RANDOM % 8))
  if ((RANDOM % 2)); then head -c "$n" /dev/urandom; else head -c "$n" /dev/urandom | base64; fi
}
# Not --textmode: gpg stores such text with CRLF line ends and gives LF back
# on this system, while our reader gives back the stored bytes (send always
# signs in binary mode, so only hand-made messages differ).
gpgSignChoices=("-z 0" "-z 1" "" "--compress-algo bzip2" "--compress-algo zlib")
for i in $(seq 1 "$rounds"); do
  algo=${gpgAlgos[RANDOM % ${#gpgAlgos[@]}]}
  uid="Diff $i-$RANDOM <diff$i.$RANDOM@example.org>"
  g --quick-gen-key "$uid" "$algo" sign,cert never
  fpr=$(g --with-colons --list-keys "$uid" | awk -F: '/^fpr/{print $10; exit}')
  # A subkey of the same kind with that kind's own usage: gpg refuses a
  # signing subkey on a NIST or brainpool curve (it makes those ECDH).
  if ((RANDOM % 2)); then g --quick-add-key "$fpr" "$algo" default never; fi
  g --armor --export "$fpr" >"$H/gpg-$i.asc"
  check "gpg-$algo" "$fpr" "$H/gpg-$i.asc"
  content >"$H/content-$i"
  choice=${gpgSignChoices[RANDOM % ${#gpgSignChoices[@]}]}
  # shellcheck disable=SC2086  # the choice is several words
  g --local-user "$fpr" $choice --sign --output "$H/gpg-$i.pgp" "$H/content-$i"
  checkMessage "gpg-$algo${choice:+ $choice}" "$H/gpg-$i.asc" "$H/gpg-$i.pgp" "$H/content-$i"

  if command -v sq >/dev/null; then
    suite=${sqProfiles[RANDOM % ${#sqProfiles[@]}]}
    sq key generate --userid "<sq$i.$RANDOM@example.org>" --cipher-suite "$suite" \
      --export "$H/sq-$i.key" >/dev/null 2>&1
    sq key extract-cert "$H/sq-$i.key" >"$H/sq-$i.asc"
    sfpr=$(sq inspect "$H/sq-$i.asc" 2>/dev/null | awk '/Fingerprint:/{print $2; exit}')
    check "sq-$suite" "$sfpr" "$H/sq-$i.asc"
    binary=$( ((RANDOM % 2)) && echo --binary || true)
    sq sign $binary --signer-key "$H/sq-$i.key" --output "$H/sq-$i.pgp" "$H/content-$i"
    checkMessage "sq-$suite${binary:+ $binary}" "$H/sq-$i.asc" "$H/sq-$i.pgp" "$H/content-$i"
  fi
done
echo "differential: $agree agree, $differ differ"
[ "$differ" -eq 0 ]
