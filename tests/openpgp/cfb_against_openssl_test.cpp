// AES-CFB encryption against OpenSSL's own, whatever the library's backend
// and however it gets there (the processor's AES instructions, OpenSSL's
// CFB, libgcrypt's). Not in the Windows build, which has no OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "openpgp/crypto/cipher.h"

namespace mervanto::openpgp {
namespace {

TEST(CfbStream, LongStreamsMatchOpenSslInAnyPieces) {
  // Megabytes in pieces of every size, as the sealing feeds them, against
  // OpenSSL's own CFB in one call: AES-128 and AES-256, the ciphers sealing
  // picks.
  std::mt19937 rng(7);
  Bytes plain((1 << 20) + 13);
  for (uint8_t& b : plain) b = uint8_t(rng());
  for (size_t keySize : {size_t(16), size_t(32)}) {
    SCOPED_TRACE(keySize);
    Bytes key(keySize);
    for (uint8_t& b : key) b = uint8_t(rng());
    Bytes want(plain.size());
    {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      const unsigned char iv[16] = {};
      int n = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, keySize == 16 ? EVP_aes_128_cfb128() : EVP_aes_256_cfb128(),
                                   nullptr, key.data(), iv),
                1);
      ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &n, plain.data(), int(plain.size())), 1);
      EVP_CIPHER_CTX_free(ctx);
    }
    auto enc = crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, key);
    ASSERT_TRUE(enc);
    Bytes got(plain.size());
    for (size_t at = 0; at < plain.size();) {
      size_t n = std::min<size_t>(plain.size() - at, rng() % 70000);
      ASSERT_TRUE(enc->update(ByteView(plain).subspan(at, n), std::span(got).subspan(at, n)));
      at += n;
    }
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace mervanto::openpgp
