/*
 * Verifies RSA signatures and encrypts messages with PKCS#1 v1.5 padding through OpenSSL's EVP
 * interface. Both operations first build a key from the raw modulus and exponent and stop if that
 * fails. Verification then brings the signature to the modulus length and leaves the comparison to
 * verifyDigest.
 */
#include "openpgp/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

namespace {

Result<PkeyPtr> rsaKey(ByteView n, ByteView e) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  BignumPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  BignumPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  if (!bld || !bn || !be || BN_is_zero(bn.get()) ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return fail("invalid RSA public key");
  // bn and be must outlive this call, which is where the builder's pointers to them are read.
  return publicKeyFromParams("RSA", bld.get());
}

// OpenPGP strips leading zero bytes from the signature; OpenSSL wants it as
// long as the modulus.
ByteView strip(ByteView v) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  return v;
}

}  // namespace

Result<> rsaVerify(ByteView n, ByteView e, HashAlgo hash, ByteView digest, ByteView signature) {
  auto key = rsaKey(n, e);
  if (!key) return fail(key.error());
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key->get()));
  ByteView sig = strip(signature);
  // A longer signature would make the subtraction below wrap around.
  if (sig.size() > size) return fail("the signature does not match");
  // With a 256-byte modulus, a signature stripped to 254 bytes gets two zero bytes in front.
  Bytes padded(size - sig.size(), 0);
  append(padded, sig);
  return verifyDigest(key->get(), osslDigest(hash), RSA_PKCS1_PADDING, digest, padded);
}

Result<Bytes> rsaEncrypt(ByteView n, ByteView e, ByteView message) {
  auto key = rsaKey(n, e);
  if (!key) return fail(key.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  size_t len = 0;
  // With a null output the encrypt call only sets len to the largest size the result can have.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return fail("RSA encryption failed");
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
    return fail("RSA encryption failed");
  // The second call has set len to the bytes really written.
  out.resize(len);
  return out;
}

}  // namespace mervanto::openpgp::crypto
