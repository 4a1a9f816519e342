#!/bin/bash
# Compares our key reader with gpg and sq on random well-formed keys they
# make: for each key, the fingerprint we read must be the one the maker
# reports, and we must accept every key they made. Run by
# scripts/fuzz --differential; ROUNDS keys per maker (10 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-10}
dir=build-test
cmake --build "$dir" -j2 --target key_verdict >/dev/null
verdict=$dir/fuzz/key_verdict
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

  if command -v sq >/dev/null; then
    suite=${sqProfiles[RANDOM % ${#sqProfiles[@]}]}
    sq key generate --userid "<sq$i.$RANDOM@example.org>" --cipher-suite "$suite" \
      --export "$H/sq-$i.key" >/dev/null 2>&1
    sq key extract-cert "$H/sq-$i.key" >"$H/sq-$i.asc"
    sfpr=$(sq inspect "$H/sq-$i.asc" 2>/dev/null | awk '/Fingerprint:/{print $2; exit}')
    check "sq-$suite" "$sfpr" "$H/sq-$i.asc"
  fi
done
echo "differential: $agree agree, $differ differ"
[ "$differ" -eq 0 ]
