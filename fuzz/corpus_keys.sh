# Sourced by the make_*_corpus.sh scripts that need gpg keys: a scratch
# folder $T, removed on exit with the gpg agents started in it, and
#   key NAME UID [--encrypt]  a key in its own home $T/NAME (gpg makes one key
#                             per user ID in a home), its fingerprint in
#                             $T/NAME.fpr and its public key in $T/NAME.pub;
#                             with --encrypt, also an encryption subkey
#   sign NAME FILE            NAME's armored detached signature of FILE
T=$(mktemp -d)
homes=()
trap 'for h in "${homes[@]}"; do gpgconf --homedir $h --kill gpg-agent; done; rm -rf $T' EXIT
key() {
  local name=$1 uid=$2 h=$T/$1
  mkdir -m 700 $h; homes+=($h)
  gpg --homedir $h --batch --no-tty --pinentry-mode loopback --passphrase '' \
    --quick-gen-key "$uid" ed25519 sign,cert never >/dev/null 2>&1
  gpg --homedir $h --with-colons --list-keys 2>/dev/null | awk -F: '/^fpr/{print $10; exit}' > $T/$name.fpr
  if [ "${3:-}" = --encrypt ]; then
    gpg --homedir $h --batch --no-tty --pinentry-mode loopback --passphrase '' \
      --quick-add-key "$(cat $T/$name.fpr)" cv25519 encr never >/dev/null 2>&1
  fi
  gpg --homedir $h --armor --export 2>/dev/null > $T/$name.pub
}
sign() { gpg --homedir $T/$1 --batch --no-tty --pinentry-mode loopback --passphrase '' \
  --armor --detach-sign < $2 2>/dev/null; }
