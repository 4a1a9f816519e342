/*
 * Computes SHA-256 by passing bytes to an openpgp Hasher and turning its result into lower-case
 * hex; sha256Hex does it in one step for a whole text.
 */
#include "relay/blobs/digest.h"

#include <new>

#include "core/text.h"
#include "openpgp/crypto/hash.h"

namespace mervanto::relay {

struct Sha256::State {
  openpgp::crypto::Hasher hasher;
};

Sha256::Sha256() {
  auto h = openpgp::crypto::Hasher::create(openpgp::HashAlgo::sha256);
  // Only an allocation failure can make this fail; there is no way on.
  if (!h) throw std::bad_alloc();
  state_ = std::make_unique<State>(State{std::move(*h)});
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
  state_->hasher.update(openpgp::ByteView(static_cast<const uint8_t*>(data), n));
}

std::string Sha256::hexDigest() { return asciiLower(openpgp::toHex(state_->hasher.finish())); }

std::string sha256Hex(std::string_view text) {
  Sha256 h;
  h.update(text.data(), text.size());
  return h.hexDigest();
}

}  // namespace mervanto::relay
