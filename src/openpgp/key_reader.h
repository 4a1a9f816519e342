#pragma once
// Reading transferable keys (public key blocks, and secret key blocks read as
// public keys) from packets.
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

struct KeyRing {
  std::vector<Key> keys;
  // Why the first key that could not be parsed was skipped, if one was.
  std::optional<Error> skipped;
};

// Reads every key in a sequence of binary packets. A key that cannot be
// parsed (an unknown version or algorithm, a malformed key packet, a packet
// that does not belong in a key) is skipped and reading goes on with the next
// key. Signatures that do not verify, that we cannot check or that were made
// by other keys are dropped; so is a subkey we cannot parse. Fails on broken
// packet framing and on data that does not begin with a key.
Result<KeyRing> readKeyRing(ByteView packets);

// Decodes the first armored block of text, which must be a public or private
// key block, and reads its keys. Fails as readKeyRing does, and also when no
// key could be read but one was skipped.
Result<std::vector<Key>> readArmoredKeys(std::string_view text);

}  // namespace mervanto::openpgp
