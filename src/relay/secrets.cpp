#include "relay/secrets.h"

#include "core/text.h"
#include "openpgp/crypto/random.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace mervanto::relay {
namespace {

openpgp::Bytes randomBytes(size_t n) {
  auto out = openpgp::crypto::randomBytes(n);
  // Fails only when the system has no entropy to give; a server cannot hand
  // out guessable secrets, so that ends the request.
  if (!out) throw std::runtime_error(out.error().message());
  return std::move(*out);
}

// Draws uniformly from alphabet by rejection sampling, so no symbol is more
// likely than another.
std::string randomFrom(std::string_view alphabet, size_t count) {
  std::string out;
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < count) {
    for (unsigned char b : randomBytes(count * 2)) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace

std::string randomHex(size_t bytes) { return asciiLower(openpgp::toHex(randomBytes(bytes))); }

std::string randomToken() {
  return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 43);
}

std::string randomCode() {
  // No I, L, O or U: easy to read from a mail and type back.
  std::string s = randomFrom("ABCDEFGHJKMNPQRSTVWXYZ", 8);
  return s.substr(0, 4) + "-" + s.substr(4);
}

std::string randomFileId() {
  return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 22);
}

}  // namespace mervanto::relay
