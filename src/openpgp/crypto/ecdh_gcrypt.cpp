/*
 * Performs X25519 and X448 agreement by plain scalar multiplication in libgcrypt, and builds HKDF
 * from its HMAC. The two xdhAgree overloads differ just in where the ephemeral secret comes from,
 * random bytes or the caller, and meet in agree. That function multiplies the secret once with the
 * base point for the public half and once with the recipient's key for the shared secret.
 */
#include "openpgp/crypto/ecdh.h"

#include <algorithm>

#include "openpgp/crypto/gcry_ptr.h"
#include "openpgp/crypto/random.h"

namespace mervanto::openpgp::crypto {

namespace {

int gcryptCurve(XdhCurve curve) {
  return curve == XdhCurve::x25519 ? GCRY_ECC_CURVE25519 : GCRY_ECC_CURVE448;
}

// The base point's u-coordinate in the native little-endian form: 9 on
// Curve25519, 5 on Curve448.
Bytes basePoint(XdhCurve curve) {
  // Little-endian order puts the low byte first, so setting u[0] in a zeroed buffer gives the
  // number 9 or 5 at full length.
  Bytes u(xdhSize(curve), 0);
  u[0] = curve == XdhCurve::x25519 ? 9 : 5;
  return u;
}

// Expects ephemeralSecret to hold exactly xdhSize(curve) bytes: libgcrypt receives bare pointers
// and cannot notice a short buffer. Both callers see to that.
Result<XdhAgreement> agree(XdhCurve curve, ByteView recipientPublic, ByteView ephemeralSecret) {
  size_t size = xdhSize(curve);
  if (recipientPublic.size() != size) return fail("the public key has the wrong size");
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());

  XdhAgreement out;
  // Sized beforehand, since the multiplication writes its result through the pointer without
  // knowing the room available.
  out.ephemeralPublic.resize(size);
  Bytes base = basePoint(curve);
  if (gcry_ecc_mul_point(gcryptCurve(curve), out.ephemeralPublic.data(), ephemeralSecret.data(),
                         base.data()) != 0)
    return fail("could not read the ephemeral key");

  // A small-order public key gives an all-zero secret: refuse it, as the
  // OpenSSL backend does.
  out.sharedSecret.resize(size);
  if (gcry_ecc_mul_point(gcryptCurve(curve), out.sharedSecret.data(), ephemeralSecret.data(),
                         recipientPublic.data()) != 0 ||
      std::ranges::all_of(out.sharedSecret, [](uint8_t b) { return b == 0; }))
    return fail("key agreement with the recipient's public key failed");
  return out;
}

}  // namespace

Result<XdhAgreement> xdhAgree(XdhCurve curve, ByteView recipientPublic) {
  auto secret = randomBytes(xdhSize(curve));
  if (!secret) return fail("could not make an ephemeral key");
  return agree(curve, recipientPublic, *secret);
}

Result<XdhAgreement> xdhAgree(XdhCurve curve, ByteView recipientPublic, ByteView ephemeralSecret) {
  if (ephemeralSecret.size() != xdhSize(curve)) return fail("the secret key has the wrong size");
  return agree(curve, recipientPublic, ephemeralSecret);
}

// libgcrypt 1.10 has no HKDF; RFC 5869 over its HMAC. An empty salt is
// HashLen zero bytes, which HMAC treats the same as no key at all.
Result<Bytes> hkdf(HashAlgo hash, ByteView ikm, ByteView info, size_t length) {
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  int id = gcryptHash(hash);
  gcry_md_hd_t raw = nullptr;
  if (id == GCRY_MD_NONE || gcry_md_open(&raw, id, GCRY_MD_FLAG_HMAC) != 0)
    return fail("HKDF is not available");
  MdHandlePtr hmac(raw);
  size_t hashLen = gcry_md_get_algo_dlen(id);
  // The block counter is a single byte starting at 1, which allows 255 blocks; with SHA-256 that
  // is 8160 bytes.
  if (length > 255 * hashLen) return fail("HKDF failed");

  Bytes salt(hashLen, 0);
  if (gcry_md_setkey(raw, salt.data(), salt.size()) != 0) return fail("HKDF failed");
  gcry_md_write(raw, ikm.data(), ikm.size());
  const unsigned char* d = gcry_md_read(raw, id);
  if (!d) return fail("HKDF failed");
  // Copied out because d points into the handle's own buffer, which the loop reuses.
  Bytes prk(d, d + hashLen);

  Bytes out;
  Bytes block;
  // Each block is the HMAC of the previous block, info and the counter, with block still empty in
  // the first round. For 48 bytes with SHA-256 the loop runs twice and makes 64 bytes, trimmed at
  // the end; a length of 0 runs no round. The length limit above ends the loop before a wrapped
  // counter could be used.
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // Reading the digest finalised the handle, so it has to be reset before it can take the next
    // block. The key set afterwards is prk, replacing the salt used for the extract step.
    gcry_md_reset(raw);
    if (gcry_md_setkey(raw, prk.data(), prk.size()) != 0) return fail("HKDF failed");
    gcry_md_write(raw, block.data(), block.size());
    gcry_md_write(raw, info.data(), info.size());
    gcry_md_write(raw, &counter, 1);
    d = gcry_md_read(raw, id);
    if (!d) return fail("HKDF failed");
    block.assign(d, d + hashLen);
    append(out, block);
  }
  out.resize(length);
  return out;
}

}  // namespace mervanto::openpgp::crypto
