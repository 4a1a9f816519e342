/*
 * Wraps a session key with OpenSSL's AES wrap ciphers. The length of kek picks the cipher, the
 * data length is checked, and one context runs init, update and final in a row, with the total
 * output compared to the expected size.
 */
#include "openpgp/crypto/keywrap.h"

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

Result<Bytes> aesKeyWrap(ByteView kek, ByteView keyData) {
  const EVP_CIPHER* cipher = nullptr;
  switch (kek.size()) {
    case 16: cipher = EVP_aes_128_wrap(); break;
    case 24: cipher = EVP_aes_192_wrap(); break;
    case 32: cipher = EVP_aes_256_wrap(); break;
    default: return fail("a key-encryption key of {} bytes", kek.size());
  }
  if (keyData.size() < 16 || keyData.size() % 8 != 0 || keyData.size() > 4096)
    return fail("cannot key-wrap {} bytes", keyData.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("could not set up AES key wrap");
  // Must be set before the init call, which otherwise refuses ciphers in wrap mode.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(keyData.size() + 8);
  int len = 0;
  int fin = 0;
  // The null IV selects the standard initial value. The cast to int cannot overflow, as the data
  // is at most 4096 bytes.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, keyData.data(),
                        static_cast<int>(keyData.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != out.size())
    return fail("AES key wrap failed");
  return out;
}

}  // namespace mervanto::openpgp::crypto
