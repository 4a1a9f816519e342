#include "openpgp/crypto/ecc.h"

#include <fmt/format.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <array>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {

namespace {

const std::array<CurveInfo, 11>& curves() {
  static const std::array<CurveInfo, 11> table{{
      {Curve::p256, "P-256", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "P-256",
       CurveForm::weierstrass, 32},
      {Curve::p384, "P-384", {0x2B, 0x81, 0x04, 0x00, 0x22}, "P-384", CurveForm::weierstrass, 48},
      {Curve::p521, "P-521", {0x2B, 0x81, 0x04, 0x00, 0x23}, "P-521", CurveForm::weierstrass, 66},
      {Curve::brainpoolP256r1, "brainpoolP256r1",
       {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1",
       CurveForm::weierstrass, 32},
      {Curve::brainpoolP384r1, "brainpoolP384r1",
       {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1",
       CurveForm::weierstrass, 48},
      {Curve::brainpoolP512r1, "brainpoolP512r1",
       {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1",
       CurveForm::weierstrass, 64},
      {Curve::secp256k1, "secp256k1", {0x2B, 0x81, 0x04, 0x00, 0x0A}, "secp256k1",
       CurveForm::weierstrass, 32},
      {Curve::ed25519, "Ed25519", {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01},
       "ED25519", CurveForm::edwards, 32},
      {Curve::curve25519, "Curve25519",
       {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}, "X25519",
       CurveForm::montgomery, 32},
      {Curve::ed448, "Ed448", {0x2B, 0x65, 0x71}, "ED448", CurveForm::edwards, 57},
      {Curve::curve448, "Curve448", {0x2B, 0x65, 0x6F}, "X448", CurveForm::montgomery, 56},
  }};
  return table;
}

}  // namespace

std::optional<Curve> curveFromOid(ByteView oid) {
  for (const auto& c : curves())
    if (std::ranges::equal(c.oid, oid)) return c.curve;
  return std::nullopt;
}

const CurveInfo& curveInfo(Curve curve) {
  for (const auto& c : curves())
    if (c.curve == curve) return c;
  return curves().front();  // unreachable: every enumerator is in the table
}

std::string oidText(ByteView oid) {
  std::string out;
  uint64_t value = 0;
  bool first = true;
  for (uint8_t b : oid) {
    if (value > (UINT64_MAX >> 7)) return "an unknown";
    value = (value << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      uint64_t a = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = fmt::format("{}.{}", a, value - a * 40);
      first = false;
    } else {
      out += fmt::format(".{}", value);
    }
    value = 0;
  }
  return out.empty() ? "an empty" : out;
}

Result<> ecdsaVerify(Curve curve, ByteView point, ByteView digest, ByteView r, ByteView s) {
  const CurveInfo& info = curveInfo(curve);
  if (info.form != CurveForm::weierstrass) return fail("ECDSA is not defined on {}", info.name);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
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
  if (!key || !ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                               key.get(), nullptr) != 1)
    return fail("invalid {} public key", info.name);
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1)
    return fail("the signature does not match");
  return {};
}

}  // namespace mervanto::openpgp::crypto
