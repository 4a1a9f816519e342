/*
 * Reads one armored key and refuses it unless it is the one the caller expects. parsePublicKey
 * does the reading and the fingerprint match; the other two call it first and then apply the key
 * policy, differing only in how they word a policy failure.
 */
#include "openpgp/read_key.h"

#include "core/text.h"
#include "openpgp/fingerprint.h"
#include "openpgp/key_reader.h"
#include "openpgp/policy.h"

namespace mervanto::openpgp {

Result<Key> parsePublicKey(std::string_view armored, std::string_view expectedFingerprint) {
  auto keys = readArmoredKeys(armored);
  if (!keys) return fail("could not read public key: {}", keys.error());
  // Zero keys fail here as well, which is what makes the front() below valid.
  if (keys->size() != 1) return fail("expected one public key, got {}", keys->size());
  Key key = std::move(keys->front());
  // With no expected fingerprint any single key passes, so the caller must then establish whose
  // key it is.
  if (!expectedFingerprint.empty() && asciiUpper(expectedFingerprint) != fingerprintOf(key))
    return fail("the key the server sent doesn't match its fingerprint");
  return key;
}

Result<Key> readPublicKey(std::string_view armored, std::string_view expectedFingerprint) {
  auto key = parsePublicKey(armored, expectedFingerprint);
  if (!key) return key;
  if (auto ok = checkKeyPolicy(*key); !ok)
    return fail("key {} doesn't meet Mervanto's policy: {}", groupFingerprint(fingerprintOf(*key)),
                ok.error());
  return key;
}

Result<Key> readOwnKey(std::string_view armored, std::string_view expectedFingerprint) {
  auto key = parsePublicKey(armored, expectedFingerprint);
  if (!key) return key;
  if (auto ok = checkKeyPolicy(*key); !ok)
    return fail(
        "your key doesn't meet Mervanto's policy: {}. Make a new key and run `mervanto key "
        "rotate --new KEY`",
        ok.error());
  return key;
}

}  // namespace mervanto::openpgp
