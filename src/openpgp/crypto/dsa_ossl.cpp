/*
 * Checks a DSA signature with OpenSSL: the four key numbers are collected in a parameter builder
 * and made into a public key, then r and s are DER-encoded and verified against the digest.
 */
#include "openpgp/crypto/dsa.h"

#include <openssl/core_names.h>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

Result<> dsaVerify(const DsaPublic& key, ByteView digest, ByteView r, ByteView s) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return fail("invalid DSA public key");
  // Declared outside the loop because the builder keeps pointers to the numbers, which must live
  // until the parameters are built from it.
  BignumPtr nums[4];
  const std::pair<const char*, ByteView> parts[4] = {{OSSL_PKEY_PARAM_FFC_P, key.p},
                                                     {OSSL_PKEY_PARAM_FFC_Q, key.q},
                                                     {OSSL_PKEY_PARAM_FFC_G, key.g},
                                                     {OSSL_PKEY_PARAM_PUB_KEY, key.y}};
  for (int i = 0; i < 4; ++i) {
    ByteView v = parts[i].second;
    nums[i].reset(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    if (!nums[i] || OSSL_PARAM_BLD_push_BN(bld.get(), parts[i].first, nums[i].get()) != 1)
      return fail("invalid DSA public key");
  }
  auto pkey = publicKeyFromParams("DSA", bld.get());
  if (!pkey) return fail(pkey.error());
  // OpenSSL takes a DSA signature as one DER sequence, not as separate r and s.
  auto der = derSignature(r, s);
  if (!der) return fail(der.error());
  return verifyDigest(pkey->get(), nullptr, 0, digest, *der);
}

}  // namespace mervanto::openpgp::crypto
