#pragma once
// Reading one armored public key the way every caller needs it: exactly one
// key, the one with the expected fingerprint, and (for the policy forms) a
// key that meets the key policy.
#include <string_view>

#include "core/error.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

// expectedFingerprint may be empty; otherwise it is compared, upper-cased,
// with the key's fingerprint text, and nothing else is cleaned.
Result<Key> parsePublicKey(std::string_view armored, std::string_view expectedFingerprint);

// As parsePublicKey, then the key policy, worded for someone else's key.
Result<Key> readPublicKey(std::string_view armored, std::string_view expectedFingerprint);

// As readPublicKey, worded for the user's own key.
Result<Key> readOwnKey(std::string_view armored, std::string_view expectedFingerprint);

}  // namespace mervanto::openpgp
