// The curve table and OID helpers, shared by both crypto backends; the
// signature checks live in the backend files.
#include "openpgp/crypto/ecc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace mervanto::openpgp::crypto {

namespace {

// The table is built on the first call and stays unchanged until the process ends, so the
// references handed out by curveInfo remain valid. Each OID appears once, which makes the order of
// the rows irrelevant to both lookups.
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
  // The comparison covers length as well as content, so an OID that merely begins like a known one
  // finds no match.
  for (const auto& c : curves())
    if (std::ranges::equal(c.oid, oid)) return c.curve;
  return std::nullopt;
}

const CurveInfo& curveInfo(Curve curve) {
  for (const auto& c : curves())
    if (c.curve == curve) return c;
  return curves().front();  // unreachable: every enumerator is in the table
}

// Decodes base-128 groups: seven bits per byte, high bit set while the number continues. The bytes
// 2B 81 04 00 22 give 43, 132, 0 and 34, printed as 1.3.132.0.34.
std::string oidText(ByteView oid) {
  std::string out;
  uint64_t value = 0;
  bool first = true;
  for (uint8_t b : oid) {
    // Tested before the shift, because a value with any of its top seven bits set would lose them
    // without notice.
    if (value > (UINT64_MAX >> 7)) return "an unknown";
    value = (value << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * a + b. Arcs 0 and 1 keep b below 40, so everything
      // from 80 up belongs to arc 2; 43 becomes 1.3.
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

}  // namespace mervanto::openpgp::crypto
