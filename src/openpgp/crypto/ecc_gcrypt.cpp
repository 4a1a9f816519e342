/*
 * Checks ECDSA and EdDSA signatures by expressing key, signature and signed input as libgcrypt
 * S-expressions and passing all three to verifySexp. Both entry points first test that the curve
 * has the right form, then make sure the library is set up, and only then build anything. ECDSA
 * goes through ecdsaKey, which also yields the order's bit length needed to cut the digest; EdDSA
 * passes raw key and signature bytes after a strict size check.
 */
#include "openpgp/crypto/ecc.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

namespace {

// libgcrypt's names for the curves it signs on.
const char* gcryptCurve(Curve curve) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a curve is added.
  switch (curve) {
    case Curve::p256: return "NIST P-256";
    case Curve::p384: return "NIST P-384";
    case Curve::p521: return "NIST P-521";
    case Curve::brainpoolP256r1: return "brainpoolP256r1";
    case Curve::brainpoolP384r1: return "brainpoolP384r1";
    case Curve::brainpoolP512r1: return "brainpoolP512r1";
    case Curve::secp256k1: return "secp256k1";
    case Curve::ed25519: return "Ed25519";
    case Curve::ed448: return "Ed448";
    case Curve::curve25519: return "Curve25519";
    case Curve::curve448: return "X448";
  }
  return "";
}

// The public key, refused unless its point lies on the curve (libgcrypt
// would only notice when a signature fails), and the bits of the group order.
struct EcKey {
  SexpPtr sexp;
  // Decides how many leading bits of the digest take part in the ECDSA check.
  unsigned orderBits;
};

// Builds the key expression, then opens an EC context from it just to read back the decoded point
// and the group order. The context is dropped on return; the expression and the bit count live on
// in EcKey.
Result<EcKey> ecdsaKey(Curve curve, ByteView point) {
  auto sexp = buildSexp("ECDSA public key", "(public-key(ecc(curve %s)(q %b)))",
                        gcryptCurve(curve), sexpLength(point), point.data());
  if (!sexp) return fail(sexp.error());
  gcry_ctx_t raw = nullptr;
  if (gcry_mpi_ec_new(&raw, sexp->get(), nullptr) != 0) return fail("invalid EC public key");
  // Takes ownership straight away, so the early return below releases the context too.
  EcCtxPtr ctx(raw);
  // The last argument asks for a copy, which is why q and the order have owners of their own
  // beside the context.
  MpiPointPtr q(gcry_mpi_ec_get_point("q", raw, 1));
  MpiPtr order(gcry_mpi_ec_get_mpi("n", raw, 1));
  // A null q means that the point could not be had from the key; it must be ruled out before the
  // curve test uses it.
  if (!q || !order || !gcry_mpi_ec_curve_point(q.get(), raw)) return fail("invalid EC public key");
  return EcKey{std::move(*sexp), gcry_mpi_get_nbits(order.get())};
}

}  // namespace

Result<> ecdsaVerify(Curve curve, ByteView point, ByteView digest, ByteView r, ByteView s) {
  const CurveInfo& info = curveInfo(curve);
  if (info.form != CurveForm::weierstrass) return fail("ECDSA is not defined on {}", info.name);
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  auto key = ecdsaKey(curve, point);
  if (!key) return fail(key.error());
  auto mr = toMpi(r);
  auto ms = toMpi(s);
  // A 64-byte SHA-512 digest on P-256 is cut to its first 32 bytes, while a 32-byte SHA-256 digest
  // on P-384 passes whole. The raw flag below means libgcrypt gets this number as it stands,
  // without adding padding.
  auto value = toMpi(leftmostBits(digest, key->orderBits));
  if (!mr || !ms || !value) return fail("invalid signature values");
  auto sig = buildSexp("signature values", "(sig-val(ecdsa(r%m)(s%m)))", mr->get(), ms->get());
  auto data = buildSexp("ECDSA signature input", "(data(flags raw)(value %m))", value->get());
  if (!sig) return fail(sig.error());
  if (!data) return fail(data.error());
  return verifySexp(*sig, *data, key->sexp);
}

Result<> eddsaVerify(Curve curve, ByteView publicKey, ByteView message, ByteView signature) {
  const CurveInfo& info = curveInfo(curve);
  if (info.form != CurveForm::edwards) return fail("EdDSA is not defined on {}", info.name);
  // Ed25519 takes a 32-byte key and a 64-byte signature, Ed448 57 and 114. The exact length also
  // guarantees that the split into halves below stays in range.
  if (publicKey.size() != info.size || signature.size() != 2 * info.size)
    return fail("invalid {} key or signature size", info.name);
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  // Pure EdDSA: the curve fixes the hash inside (SHA-512 or SHAKE256).
  const char* hashAlgo = curve == Curve::ed25519 ? "sha512" : "shake256";
  auto key = buildSexp("EdDSA public key", "(public-key(ecc(curve %s)(flags eddsa)(q %b)))",
                       gcryptCurve(curve), sexpLength(publicKey), publicKey.data());
  if (!key) return fail("invalid {} public key", info.name);
  ByteView rPart = signature.first(info.size);
  ByteView sPart = signature.subspan(info.size);
  auto sig = buildSexp("EdDSA signature", "(sig-val(eddsa(r %b)(s %b)))", sexpLength(rPart),
                       rPart.data(), sexpLength(sPart), sPart.data());
  auto data = buildSexp("EdDSA signature input", "(data(flags eddsa)(hash-algo %s)(value %b))",
                        hashAlgo, sexpLength(message), message.data());
  // A signature or message that cannot be expressed is reported just like a mismatch, so callers
  // see a single kind of refusal.
  if (!sig || !data) return fail("the signature does not match");
  return verifySexp(*sig, *data, *key);
}

}  // namespace mervanto::openpgp::crypto
