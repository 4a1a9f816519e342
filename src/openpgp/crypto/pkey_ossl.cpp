// Shared steps of the public-key backends: building keys from parameters and
// checking a signature over a digest.
#include <openssl/rsa.h>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

Result<PkeyPtr> publicKeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder only points to the BIGNUMs pushed into it, so the caller must keep them alive
  // until this call copies them.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return fail("invalid {} public key", type);
  return PkeyPtr(raw);
}

Result<> verifyDigest(EVP_PKEY* key, const EVP_MD* md, int rsaPadding, ByteView digest,
                      ByteView signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return fail("could not start verifying");
  // Zero leaves the padding unset, for keys that have no such setting.
  if (rsaPadding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding) != 1)
    return fail("could not start verifying");
  if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    return fail("could not start verifying");
  // Zero means a mismatch and a negative value another error; both are refused alike.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                      digest.size()) != 1)
    return fail("the signature does not match");
  return {};
}

Result<Bytes> derSignature(ByteView r, ByteView s) {
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes over both numbers only when it succeeds, so on failure they are freed by
  // hand; BN_free accepts null.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return fail("invalid signature values");
  }
  // With no output buffer the call only measures: r = 0x80 and s = 0x01 take 9 bytes, 30 07 02 02
  // 00 80 02 01 01, as a set top bit needs a zero byte in front.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return fail("invalid signature values");
  Bytes out(static_cast<size_t>(len));
  // i2d_ECDSA_SIG moves the pointer it is given past the output, hence the copy.
  unsigned char* p = out.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return out;
}

}  // namespace mervanto::openpgp::crypto
