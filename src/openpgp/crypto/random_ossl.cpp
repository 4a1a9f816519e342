/*
 * Fills a buffer from OpenSSL's RAND_bytes, in rounds of at most INT_MAX bytes because its length
 * is an int.
 */
#include "openpgp/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace mervanto::openpgp::crypto {

Result<> randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      return fail("the system's random source failed");
    out = out.subspan(n);
  }
  return {};
}

}  // namespace mervanto::openpgp::crypto
