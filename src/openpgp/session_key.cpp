#include "openpgp/session_key.h"

#include "openpgp/crypto/ecdh.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/keywrap.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/rsa.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {

namespace {

// The session key as RSA and ECDH carry it: algorithm, key, and a two-byte
// sum of the key bytes.
Bytes withChecksum(const SessionKey& sk) {
  Bytes m;
  m.reserve(sk.key.size() + 3);
  m.push_back(static_cast<uint8_t>(sk.algo));
  append(m, sk.key);
  uint32_t sum = 0;
  for (uint8_t b : sk.key) sum += b;
  appendU16(m, sum & 0xFFFF);
  return m;
}

Result<Bytes> rsaFields(const PublicKey& key, const SessionKey& sk) {
  if (key.mpis.size() != 2) return fail("invalid RSA public key");
  auto c = crypto::rsaEncrypt(key.mpis[0], key.mpis[1], withChecksum(sk));
  if (!c) return fail(c.error());
  Bytes out;
  appendMpi(out, *c);
  return out;
}

Result<crypto::XdhAgreement> agree(crypto::XdhCurve curve, ByteView recipient,
                                   ByteView ephemeralSecret) {
  if (ephemeralSecret.empty()) return crypto::xdhAgree(curve, recipient);
  return crypto::xdhAgree(curve, recipient, ephemeralSecret);
}

// RFC 6637: the shared point goes through a one-step KDF bound to the curve,
// the KDF parameters and the recipient's fingerprint, and the result wraps the
// padded session key.
Result<Bytes> ecdhFields(const PublicKey& key, const SessionKey& sk, ByteView ephemeralSecret) {
  crypto::XdhCurve curve;
  if (key.curve == crypto::Curve::curve25519) {
    curve = crypto::XdhCurve::x25519;
  } else if (key.curve == crypto::Curve::curve448) {
    curve = crypto::XdhCurve::x448;
  } else {
    return fail("ECDH on the {} curve is not supported", key.curveName());
  }
  // Montgomery points travel as 0x40 followed by the native key.
  if (key.mpis.size() != 1 || key.mpis[0].size() != 1 + crypto::xdhSize(curve) ||
      key.mpis[0][0] != 0x40)
    return fail("invalid ECDH public key");
  auto hash = hashAlgoFromId(key.kdfHash);
  size_t kekSize = symKeySize(key.kdfCipher);
  if (!hash || (*hash != HashAlgo::sha256 && *hash != HashAlgo::sha384 &&
                *hash != HashAlgo::sha512) || kekSize == 0)
    return fail("unsupported ECDH key derivation parameters");

  auto agreed = agree(curve, ByteView(key.mpis[0]).subspan(1), ephemeralSecret);
  if (!agreed) return fail(agreed.error());

  Bytes param{static_cast<uint8_t>(key.curveOid.size())};
  append(param, key.curveOid);
  param.push_back(static_cast<uint8_t>(PubAlgo::ecdh));
  append(param, Bytes{3, 1, key.kdfHash, key.kdfCipher});
  append(param, asBytes("Anonymous Sender    "));
  append(param, key.fingerprint);

  Bytes kdfInput{0, 0, 0, 1};
  append(kdfInput, agreed->sharedSecret);
  append(kdfInput, param);
  auto digest = crypto::digest(*hash, kdfInput);
  if (!digest) return fail(digest.error());
  if (digest->size() < kekSize) return fail("unsupported ECDH key derivation parameters");
  ByteView kek = ByteView(*digest).first(kekSize);

  // PKCS#5 padding to a multiple of 8 bytes, as key wrap needs.
  Bytes m = withChecksum(sk);
  uint8_t pad = static_cast<uint8_t>(8 - m.size() % 8);
  m.insert(m.end(), pad, pad);
  auto wrapped = crypto::aesKeyWrap(kek, m);
  if (!wrapped) return fail(wrapped.error());

  Bytes out;
  Bytes point{0x40};
  append(point, agreed->ephemeralPublic);
  appendMpi(out, point);
  out.push_back(static_cast<uint8_t>(wrapped->size()));
  append(out, *wrapped);
  return out;
}

// RFC 9580: HKDF over ephemeral key, recipient key and shared secret gives
// the key that wraps the bare session key; the algorithm travels in clear.
Result<Bytes> xdhFields(const PublicKey& key, const SessionKey& sk, ByteView ephemeralSecret) {
  bool x25519 = key.algorithm == PubAlgo::x25519;
  auto curve = x25519 ? crypto::XdhCurve::x25519 : crypto::XdhCurve::x448;
  auto agreed = agree(curve, key.native, ephemeralSecret);
  if (!agreed) return fail(agreed.error());

  Bytes ikm = agreed->ephemeralPublic;
  append(ikm, key.native);
  append(ikm, agreed->sharedSecret);
  auto kek = crypto::hkdf(x25519 ? HashAlgo::sha256 : HashAlgo::sha512, ikm,
                          asBytes(x25519 ? "OpenPGP X25519" : "OpenPGP X448"), x25519 ? 16 : 32);
  if (!kek) return fail(kek.error());
  auto wrapped = crypto::aesKeyWrap(*kek, sk.key);
  if (!wrapped) return fail(wrapped.error());

  Bytes out = agreed->ephemeralPublic;
  out.push_back(static_cast<uint8_t>(1 + wrapped->size()));
  out.push_back(static_cast<uint8_t>(sk.algo));
  append(out, *wrapped);
  return out;
}

}  // namespace

size_t symKeySize(uint8_t algo) {
  switch (static_cast<SymAlgo>(algo)) {
    case SymAlgo::aes128: return 16;
    case SymAlgo::aes192: return 24;
    case SymAlgo::aes256: return 32;
  }
  return 0;
}

Result<SessionKey> randomSessionKey(SymAlgo algo) {
  auto key = crypto::randomBytes(symKeySize(static_cast<uint8_t>(algo)));
  if (!key) return fail(key.error());
  return SessionKey{algo, std::move(*key)};
}

Result<Bytes> sessionKeyPacketBody(const PublicKey& key, const SessionKey& sessionKey,
                                   ByteView ephemeralSecret) {
  // Version 3 packets name the key by its 8-byte ID, which only v4 keys use here.
  if (key.version != 4 || key.keyId.size() != 8)
    return fail("cannot encrypt to a version {} key", key.version);
  Bytes body{3};
  append(body, key.keyId);
  body.push_back(static_cast<uint8_t>(key.algorithm));
  Result<Bytes> fields = fail("public-key algorithm {} is not supported for encryption",
                              static_cast<int>(key.algorithm));
  switch (key.algorithm) {
    case PubAlgo::rsa:
    case PubAlgo::rsaEncryptOnly:
      fields = rsaFields(key, sessionKey);
      break;
    case PubAlgo::ecdh:
      fields = ecdhFields(key, sessionKey, ephemeralSecret);
      break;
    case PubAlgo::x25519:
    case PubAlgo::x448:
      fields = xdhFields(key, sessionKey, ephemeralSecret);
      break;
    default:
      break;
  }
  if (!fields) return fail(fields.error());
  append(body, *fields);
  return body;
}

}  // namespace mervanto::openpgp
