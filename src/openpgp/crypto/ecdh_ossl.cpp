/*
 * Performs X25519 and X448 agreement and HKDF with OpenSSL's key and KDF objects. Each xdhAgree
 * overload first obtains an ephemeral key object, freshly generated or loaded from given bytes,
 * and lends it to agree. There the public half is read back from that object and the secret
 * derived against the recipient's key. HKDF is a separate path that fetches the KDF on each call
 * and takes its digest from osslDigest.
 */
#include "openpgp/crypto/ecdh.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

namespace {

using KdfPtr = OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;

int pkeyType(XdhCurve curve) { return curve == XdhCurve::x25519 ? EVP_PKEY_X25519 : EVP_PKEY_X448; }

// The ephemeral key is borrowed: the caller's PkeyPtr frees it after the return.
Result<XdhAgreement> agree(XdhCurve curve, ByteView recipientPublic, EVP_PKEY* ephemeral) {
  size_t size = xdhSize(curve);
  if (recipientPublic.size() != size) return fail("the public key has the wrong size");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(pkeyType(curve), nullptr, recipientPublic.data(),
                                           recipientPublic.size()));
  if (!peer) return fail("invalid public key");

  XdhAgreement out;
  out.ephemeralPublic.resize(size);
  // An in-out value: the room in the buffer going in, the bytes written coming out. Comparing it
  // with size afterwards catches a short result.
  size_t len = size;
  if (EVP_PKEY_get_raw_public_key(ephemeral, out.ephemeralPublic.data(), &len) != 1 || len != size)
    return fail("could not read the ephemeral key");

  // OpenSSL refuses an all-zero result, which a small-order public key gives.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral, nullptr));
  out.sharedSecret.resize(size);
  // Set again because the read of the public key has written to len.
  len = size;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.sharedSecret.data(), &len) != 1 || len != size)
    return fail("key agreement with the recipient's public key failed");
  return out;
}

}  // namespace

Result<XdhAgreement> xdhAgree(XdhCurve curve, ByteView recipientPublic) {
  PkeyCtxPtr gen(EVP_PKEY_CTX_new_id(pkeyType(curve), nullptr));
  EVP_PKEY* raw = nullptr;
  if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_keygen(gen.get(), &raw) != 1)
    return fail("could not make an ephemeral key");
  // Ownership is taken once generation has succeeded; agree then works with the plain pointer.
  PkeyPtr ephemeral(raw);
  return agree(curve, recipientPublic, ephemeral.get());
}

Result<XdhAgreement> xdhAgree(XdhCurve curve, ByteView recipientPublic, ByteView ephemeralSecret) {
  if (ephemeralSecret.size() != xdhSize(curve)) return fail("the secret key has the wrong size");
  // The private bytes suffice, as OpenSSL computes the public half that agree reads back.
  PkeyPtr ephemeral(EVP_PKEY_new_raw_private_key(pkeyType(curve), nullptr, ephemeralSecret.data(),
                                                 ephemeralSecret.size()));
  if (!ephemeral) return fail("invalid secret key");
  return agree(curve, recipientPublic, ephemeral.get());
}

Result<Bytes> hkdf(HashAlgo hash, ByteView ikm, ByteView info, size_t length) {
  const EVP_MD* md = osslDigest(hash);
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // A failed fetch leaves ctx null as well, so the check below covers both. That check must also
  // come before the parameters, which ask md for its name.
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!md || !ctx) return fail("HKDF is not available");
  // With no mode given, OpenSSL does extract and expand in one go, and with no salt it uses zero
  // bytes of the hash's length. The entries point at the caller's data, which must outlive the
  // derivation; the casts merely satisfy the non-const parameter type, as these inputs are read
  // and not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The buffer's size is what tells the KDF how much to produce. More than 255 digest lengths is
  // refused, for SHA-256 anything above 8160 bytes.
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail("HKDF failed");
  return out;
}

}  // namespace mervanto::openpgp::crypto
