/*
 * Checks ECDSA and EdDSA signatures through OpenSSL's EVP interface. ECDSA assembles a key from
 * group name and point, joins r and s into one DER signature and verifies a finished digest. EdDSA
 * loads the native key bytes directly and verifies the message in a single call. Both reject a
 * curve of the wrong form before creating any OpenSSL object.
 */
#include "openpgp/crypto/ecc.h"

#include <openssl/core_names.h>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

Result<> ecdsaVerify(Curve curve, ByteView point, ByteView digest, ByteView r, ByteView s) {
  const CurveInfo& info = curveInfo(curve);
  if (info.form != CurveForm::weierstrass) return fail("ECDSA is not defined on {}", info.name);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the name and the point until the parameters are made, so point
  // must stay alive up to publicKeyFromParams. The length 0 lets OpenSSL measure the name itself.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info.osslName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return fail("invalid ECDSA public key");
  auto key = publicKeyFromParams("EC", bld.get());
  if (!key) return fail(key.error());
  auto der = derSignature(r, s);
  if (!der) return fail(der.error());
  return verifyDigest(key->get(), nullptr, 0, digest, *der);
}

Result<> eddsaVerify(Curve curve, ByteView publicKey, ByteView message, ByteView signature) {
  const CurveInfo& info = curveInfo(curve);
  if (info.form != CurveForm::edwards) return fail("EdDSA is not defined on {}", info.name);
  if (publicKey.size() != info.size || signature.size() != 2 * info.size)
    return fail("invalid {} key or signature size", info.name);
  int type = curve == Curve::ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(type, nullptr, publicKey.data(), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest name stays null because EdDSA has its hash built in, and OpenSSL refuses one given
  // here.
  if (!key || !ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                               key.get(), nullptr) != 1)
    return fail("invalid {} public key", info.name);
  // Compared with 1 because errors may come back negative, which a plain truth test would accept.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1)
    return fail("the signature does not match");
  return {};
}

}  // namespace mervanto::openpgp::crypto
