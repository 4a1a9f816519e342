#include "openpgp/crypto/cipher.h"

#include <algorithm>
#include <climits>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

struct CfbStream::State {
  CipherCtxPtr ctx;
};

CfbStream::CfbStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
CfbStream::CfbStream(CfbStream&&) noexcept = default;
CfbStream& CfbStream::operator=(CfbStream&&) noexcept = default;
CfbStream::~CfbStream() = default;

Result<CfbStream> CfbStream::open(Direction direction, ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cfb128(); break;
    case 24: cipher = EVP_aes_192_cfb128(); break;
    case 32: cipher = EVP_aes_256_cfb128(); break;
    default: return fail("an AES key of {} bytes", key.size());
  }
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  const unsigned char zeroIv[16] = {};
  int enc = direction == Direction::encrypt ? 1 : 0;
  if (!state->ctx ||
      EVP_CipherInit_ex(state->ctx.get(), cipher, nullptr, key.data(), zeroIv, enc) != 1)
    return fail("could not set up AES-CFB");
  return CfbStream(std::move(state));
}

Result<> CfbStream::update(ByteView in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return fail("AES-CFB output buffer too small");
  // EVP counts in int; feed huge spans in pieces.
  for (size_t done = 0; done < in.size();) {
    size_t n = std::min<size_t>(in.size() - done, INT_MAX / 2);
    int outLen = 0;
    if (EVP_CipherUpdate(state_->ctx.get(), out.data() + done, &outLen, in.data() + done,
                         static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outLen) != n)
      return fail("AES-CFB failed");
    done += n;
  }
  return {};
}

}  // namespace mervanto::openpgp::crypto
