#include "openpgp/crypto/random.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

Result<> randomBytes(std::span<uint8_t> out) {
  // libgcrypt ends the process itself if its entropy source fails, so there
  // is no error to pass on past the set-up.
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

}  // namespace mervanto::openpgp::crypto
