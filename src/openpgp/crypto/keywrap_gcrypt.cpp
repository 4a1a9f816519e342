/*
 * Wraps a session key with libgcrypt's AES key wrap mode. The length of kek selects the AES
 * variant, and both input lengths are checked before the library is touched. A one-use cipher
 * handle then does the work and is closed on return.
 */
#include "openpgp/crypto/keywrap.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

Result<Bytes> aesKeyWrap(ByteView kek, ByteView keyData) {
  int algo = 0;
  switch (kek.size()) {
    case 16: algo = GCRY_CIPHER_AES128; break;
    case 24: algo = GCRY_CIPHER_AES192; break;
    case 32: algo = GCRY_CIPHER_AES256; break;
    default: return fail("a key-encryption key of {} bytes", kek.size());
  }
  // The algorithm works on 8-byte blocks and needs at least two of them; 4096 is this function's
  // own ceiling. A 32-byte key passes and comes out as 40 bytes.
  if (keyData.size() < 16 || keyData.size() % 8 != 0 || keyData.size() > 4096)
    return fail("cannot key-wrap {} bytes", keyData.size());
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_cipher_open(&raw, algo, GCRY_CIPHER_MODE_AESWRAP, 0) != 0)
    return fail("could not set up AES key wrap");
  CipherHandlePtr handle(raw);
  Bytes out(keyData.size() + 8);
  // Without an IV set, libgcrypt uses the default one of RFC 3394.
  if (gcry_cipher_setkey(raw, kek.data(), kek.size()) != 0 ||
      gcry_cipher_encrypt(raw, out.data(), out.size(), keyData.data(), keyData.size()) != 0)
    return fail("AES key wrap failed");
  return out;
}

}  // namespace mervanto::openpgp::crypto
