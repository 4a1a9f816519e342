/*
 * Allocates n bytes and has the span overload fill them, passing on its error.
 */
#include "openpgp/crypto/random.h"

namespace mervanto::openpgp::crypto {

Result<Bytes> randomBytes(size_t n) {
  Bytes out(n);
  if (auto r = randomBytes(std::span<uint8_t>(out)); !r) return fail(r.error());
  return out;
}

}  // namespace mervanto::openpgp::crypto
