/*
 * Runs AES-CFB through a libgcrypt cipher handle held in a private state object. open() picks the
 * cipher by key length, then sets key and IV; after that each update() continues the same stream,
 * so chunks must arrive in order.
 */
#include "openpgp/crypto/cipher.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

struct CfbStream::State {
  CipherHandlePtr handle;
  Direction direction;
};

CfbStream::CfbStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr can
// delete State only where it is a complete type. A moved-from stream has no state, so update()
// must not be called on it.
CfbStream::CfbStream(CfbStream&&) noexcept = default;
CfbStream& CfbStream::operator=(CfbStream&&) noexcept = default;
CfbStream::~CfbStream() = default;

Result<CfbStream> CfbStream::open(Direction direction, ByteView key) {
  int algo = 0;
  switch (key.size()) {
    case 16: algo = GCRY_CIPHER_AES128; break;
    case 24: algo = GCRY_CIPHER_AES192; break;
    case 32: algo = GCRY_CIPHER_AES256; break;
    default: return fail("an AES key of {} bytes", key.size());
  }
  // libgcrypt has to be initialised before a handle is opened.
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  // GCRY_CIPHER_MODE_CFB is the full-block mode and keeps its place inside a
  // block between calls; a fresh handle's IV is all zero.
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_cipher_open(&raw, algo, GCRY_CIPHER_MODE_CFB, 0) != 0)
    return fail("could not set up AES-CFB");
  auto state = std::make_unique<State>();
  // The state owns the handle from here on, so the error return below closes it as well.
  state->handle.reset(raw);
  state->direction = direction;
  const unsigned char zeroIv[16] = {};
  if (gcry_cipher_setkey(raw, key.data(), key.size()) != 0 ||
      gcry_cipher_setiv(raw, zeroIv, sizeof zeroIv) != 0)
    return fail("could not set up AES-CFB");
  return CfbStream(std::move(state));
}

Result<> CfbStream::update(ByteView in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return fail("AES-CFB output buffer too small");
  if (in.empty()) return {};
  // Both functions share one signature, so the direction is chosen once for either form of the
  // call below.
  auto run = state_->direction == Direction::encrypt ? gcry_cipher_encrypt : gcry_cipher_decrypt;
  // libgcrypt transforms in place only when given no separate input.
  gcry_error_t err = in.data() == out.data()
                         ? run(state_->handle.get(), out.data(), in.size(), nullptr, 0)
                         : run(state_->handle.get(), out.data(), in.size(), in.data(), in.size());
  if (err != 0) return fail("AES-CFB failed");
  return {};
}

}  // namespace mervanto::openpgp::crypto
