/*
 * Computes SHA-256 with OpenSSL and gives it as lowercase hex, either in one call or from bytes
 * fed in pieces through update().
 */
#include "relay/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace mervanto::relay {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only an allocation failure can make this fail; there is no way on.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // state_ is already built here, so the throw still destroys it and frees the context.
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(state_->ctx, data, n); }

// Finalises the context, so call it once, after the last update().
std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  Sha256 h;
  h.update(text.data(), text.size());
  return h.hexDigest();
}

}  // namespace mervanto::relay
