/*
 * Turns the body of a signature packet into a Signature, builds the bytes that each kind of key
 * signature covers, and checks a finished digest against a public key. Parsing keeps the signed
 * header bytes exactly as received in hashedArea, because signatureTrailer feeds them back into
 * the hash. Verification runs in a fixed order: startSignatureHash, the covered data, then
 * finishSignature, which adds the trailer, compares the two-byte prefix and hands the digest to
 * checkValues. verifySignatureOver does all of this for data held in memory. Parsing alone proves
 * nothing about a signature.
 */
#include "openpgp/signature.h"

#include <algorithm>

#include "openpgp/crypto/dsa.h"
#include "openpgp/crypto/ecc.h"
#include "openpgp/crypto/rsa.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {

namespace {

enum Subpacket : uint8_t {
  kCreated = 2,
  kSigExpires = 3,
  kExportable = 4,
  kTrust = 5,
  kRegex = 6,
  kRevocable = 7,
  kKeyExpires = 9,
  kPreferredSymmetric = 11,
  kRevocationKey = 12,
  kIssuer = 16,
  kNotation = 20,
  kPreferredHash = 21,
  kPreferredCompression = 22,
  kKeyServerPrefs = 23,
  kPreferredKeyServer = 24,
  kPrimaryUserId = 25,
  kPolicyUri = 26,
  kKeyFlags = 27,
  kSignersUserId = 28,
  kRevocationReason = 29,
  kFeatures = 30,
  kSignatureTarget = 31,
  kEmbeddedSignature = 32,
  kIssuerFingerprint = 33,
  kPreferredAeadLegacy = 34,
  kIntendedRecipient = 35,
  kAttestedCertifications = 37,
  kKeyBlock = 38,
  kPreferredAeadSuites = 39,
};

// Matters only for critical subpackets: an unknown type without the critical bit is passed over by
// parseSubpackets.
bool knownSubpacket(uint8_t type) {
  switch (type) {
    case kCreated: case kSigExpires: case kExportable: case kTrust: case kRegex:
    case kRevocable: case kKeyExpires: case kPreferredSymmetric: case kRevocationKey:
    case kIssuer: case kPreferredHash: case kPreferredCompression: case kKeyServerPrefs:
    case kPreferredKeyServer: case kPrimaryUserId: case kPolicyUri: case kKeyFlags:
    case kSignersUserId: case kRevocationReason: case kFeatures: case kSignatureTarget:
    case kEmbeddedSignature: case kIssuerFingerprint: case kPreferredAeadLegacy:
    case kIntendedRecipient: case kAttestedCertifications: case kKeyBlock:
    case kPreferredAeadSuites:
      return true;
    default:
      return false;  // notations (20) are never known: no notation is understood here
  }
}

// Insists on exactly four bytes. The casts come before the shifts because a uint8_t promotes to
// signed int, where a top byte of 0x80 or more would reach the sign bit. 00 00 0E 10 gives 3600.
Result<uint32_t> bigEndian32(ByteView v) {
  if (v.size() != 4) return fail("malformed signature subpacket");
  return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
}

// Declared ahead because it and parseSubpackets call each other for embedded signatures.
Result<Signature> parseSignatureAt(ByteView body, int depth);

// Each subpacket is a length, a type octet and its data. A repeated hashed subpacket overwrites
// the earlier value. On failure sig may be half filled, so the caller must drop it.
Result<> parseSubpackets(ByteView area, bool hashed, Signature& sig, int depth) {
  BodyReader r(area);
  while (!r.empty()) {
    auto first = r.u8();
    if (!first) return fail(first.error());
    uint32_t len = *first;
    // Two-octet form, continuing where the one-octet form stops at 191: octets 193 and 10 give (1
    // << 8) + 10 + 192 = 458. A first octet of 255 announces a four-octet length instead.
    if (len >= 192 && len < 255) {
      auto second = r.u8();
      if (!second) return fail(second.error());
      len = ((len - 192) << 8) + *second + 192;
    } else if (len == 255) {
      auto v = r.u32();
      if (!v) return fail(v.error());
      len = *v;
    }
    // The length counts the type octet, so zero would leave nothing to read the type from.
    if (len == 0) return fail("malformed signature subpacket");
    auto data = r.bytes(len);
    if (!data) return fail("signature subpacket is cut off");
    // The top bit is the critical flag and the low seven bits are the type: 0x82 is a critical
    // subpacket of type 2.
    uint8_t type = (*data)[0] & 0x7F;
    bool critical = (*data)[0] & 0x80;
    ByteView v = data->subspan(1);
    if (critical && !knownSubpacket(type)) sig.unknownCritical = true;
    // Issuer and embedded signatures authenticate themselves, so they count
    // from either area; everything else only when hashed.
    switch (type) {
      case kIssuer:
        if (v.size() != 8) return fail("malformed issuer subpacket");
        // An unhashed value only fills an empty field, while a hashed one replaces what is there,
        // so unsigned data cannot displace a signed issuer.
        if (sig.issuerKeyId.empty() || hashed) sig.issuerKeyId = toBytes(v);
        continue;
      case kIssuerFingerprint:
        // The first octet is the key version, which is dropped; two bytes is the least that leaves
        // any fingerprint.
        if (v.size() < 2) return fail("malformed issuer fingerprint subpacket");
        if (sig.issuerFingerprint.empty() || hashed) sig.issuerFingerprint = toBytes(v.subspan(1));
        continue;
      case kEmbeddedSignature: {
        if (depth > 0) continue;  // a back-signature never embeds another one
        auto inner = parseSignatureAt(v, depth + 1);
        // An embedded signature that does not parse is left out without failing the outer one.
        if (inner) sig.embedded.push_back(std::move(*inner));
        continue;
      }
      default:
        break;
    }
    if (!hashed) continue;
    switch (type) {
      case kCreated: {
        auto t = bigEndian32(v);
        if (!t) return fail(t.error());
        sig.created = *t;
        break;
      }
      case kSigExpires: {
        auto t = bigEndian32(v);
        if (!t) return fail(t.error());
        sig.expiresAfter = *t;
        break;
      }
      case kKeyExpires: {
        auto t = bigEndian32(v);
        if (!t) return fail(t.error());
        sig.keyExpiresAfter = *t;
        break;
      }
      case kKeyFlags:
        // An empty subpacket sets the flags to 0, which stays distinct from no subpacket at all,
        // where keyFlags has no value.
        sig.keyFlags = v.empty() ? uint8_t(0) : v[0];
        break;
      case kPrimaryUserId:
        sig.primaryUserId = !v.empty() && v[0] != 0;
        break;
      case kPreferredSymmetric:
        sig.preferredSymmetric = toBytes(v);
        break;
      case kRevocationReason:
        if (v.empty()) return fail("malformed revocation reason subpacket");
        sig.revocationReason = v[0];
        break;
      default:
        break;
    }
  }
  return {};
}

// Reads as many values as the algorithm defines, which is what checkValues later expects: one
// number for RSA, two for the DSA and elliptic-curve kinds, or a fixed-size native block.
Result<> readSignatureValues(BodyReader& r, Signature& sig) {
  switch (sig.pubAlgo) {
    case 1: case 2: case 3: {
      auto s = r.mpi();
      if (!s) return fail(s.error());
      sig.mpis.push_back(toBytes(*s));
      return {};
    }
    case 16: case 17: case 19: case 20: case 22:
      for (int i = 0; i < 2; ++i) {
        auto m = r.mpi();
        if (!m) return fail(m.error());
        sig.mpis.push_back(toBytes(*m));
      }
      return {};
    case 27: case 28: {
      auto v = r.bytes(sig.pubAlgo == 27 ? 64 : 114);
      if (!v) return fail(v.error());
      sig.native = toBytes(*v);
      return {};
    }
    // Emptying the reader also keeps the trailing-data check in parseSignatureAt from rejecting
    // the packet.
    default:
      // An algorithm we cannot check: keep nothing; verification refuses it.
      r.rest();
      return {};
  }
}

// Salt bytes a version 6 signature must carry for each hash ID. 0 doubles as "not allowed", which
// startSignatureHash relies on.
size_t saltSize(uint8_t hashId) {
  switch (hashId) {
    case 8: case 11: case 12: return 16;
    case 9: return 24;
    case 10: case 14: return 32;
    default: return 0;
  }
}

// Left-pads a magnitude to n bytes (OpenPGP MPIs drop leading zeros).
Bytes padTo(ByteView v, size_t n) {
  while (v.size() > n && v.front() == 0) v = v.subspan(1);
  // Nothing significant is cut: a value with more than n bytes after its leading zeros comes back
  // longer than n. With n = 32, a 31-byte value gains one zero in front.
  Bytes out(n > v.size() ? n - v.size() : 0, 0);
  append(out, v);
  return out;
}

// The algorithm comparison comes first because the signature's values were read according to its
// own pubAlgo, while the switch below follows the key's. key.mpis is indexed without a count
// check, so the key must hold the full set for its algorithm.
Result<> checkValues(const PublicKey& key, const Signature& sig, HashAlgo hash, ByteView digest) {
  if (sig.pubAlgo != static_cast<uint8_t>(key.algorithm))
    return fail("the signature's algorithm {} does not match the key's {}", sig.pubAlgo,
                int(key.algorithm));
  // Guards every index into sig.mpis below.
  auto needMpis = [&](size_t n) -> Result<> {
    if (sig.mpis.size() != n) return fail("malformed signature values");
    return {};
  };
  switch (key.algorithm) {
    case PubAlgo::rsa:
    case PubAlgo::rsaSignOnly:
      if (auto r = needMpis(1); !r) return r;
      return crypto::rsaVerify(key.mpis[0], key.mpis[1], hash, digest, sig.mpis[0]);
    case PubAlgo::dsa:
      if (auto r = needMpis(2); !r) return r;
      return crypto::dsaVerify({key.mpis[0], key.mpis[1], key.mpis[2], key.mpis[3]}, digest,
                               sig.mpis[0], sig.mpis[1]);
    case PubAlgo::ecdsa:
      if (auto r = needMpis(2); !r) return r;
      if (!key.curve) return fail("unsupported curve {}", key.curveName());
      return crypto::ecdsaVerify(*key.curve, key.mpis[0], digest, sig.mpis[0], sig.mpis[1]);
    case PubAlgo::eddsaLegacy: {
      if (auto r = needMpis(2); !r) return r;
      if (key.curve != crypto::Curve::ed25519 && key.curve != crypto::Curve::ed448)
        return fail("EdDSA is not defined on {}", key.curveName());
      size_t size = crypto::curveInfo(*key.curve).size;
      // The point is stored with a 0x40 prefix before the native key.
      ByteView point = key.mpis[0];
      if (point.size() != size + 1 || point[0] != 0x40) return fail("malformed EdDSA public key");
      Bytes raw;
      if (key.curve == crypto::Curve::ed448 && sig.mpis[1].empty()) {
        raw = padTo(sig.mpis[0], 2 * size);  // Ed448 keeps R || S in the first number
      } else {
        // Each half is padded on its own. Joining them first would let a 31-byte R pull S one byte
        // out of place.
        raw = padTo(sig.mpis[0], size);
        append(raw, padTo(sig.mpis[1], size));
      }
      return crypto::eddsaVerify(*key.curve, point.subspan(1), digest, raw);
    }
    case PubAlgo::ed25519:
      return crypto::eddsaVerify(crypto::Curve::ed25519, key.native, digest, sig.native);
    case PubAlgo::ed448:
      return crypto::eddsaVerify(crypto::Curve::ed448, key.native, digest, sig.native);
    default:
      return fail("public-key algorithm {} cannot sign", int(key.algorithm));
  }
}

}  // namespace

// A 20-byte fingerprint (version 4 key) holds the key ID in its last 8 bytes, a 32-byte one
// (version 6) in its first 8. Any other length yields an empty result.
Bytes Signature::issuer() const {
  if (!issuerKeyId.empty()) return issuerKeyId;
  if (issuerFingerprint.size() == 20) return Bytes(issuerFingerprint.end() - 8, issuerFingerprint.end());
  if (issuerFingerprint.size() == 32) return Bytes(issuerFingerprint.begin(), issuerFingerprint.begin() + 8);
  return {};
}

// A fingerprint, when present, decides alone; a matching key ID cannot make up for one that
// differs. A signature naming no issuer matches no key.
bool Signature::issuedBy(const PublicKey& key) const {
  if (!issuerFingerprint.empty()) return issuerFingerprint == key.fingerprint;
  return !issuerKeyId.empty() && issuerKeyId == key.keyId;
}

Result<Signature> parseSignature(ByteView body) { return parseSignatureAt(body, 0); }

namespace {

// Versions 2 and 3 have a fixed header, versions 4 and 6 have subpacket areas; both paths meet
// again at the hash prefix. depth is 0 for a packet and 1 for a signature embedded in one.
Result<Signature> parseSignatureAt(ByteView body, int depth) {
  BodyReader r(body);
  Signature sig;
  auto version = r.u8();
  if (!version) return fail(version.error());
  sig.version = *version;
  if (sig.version == 3 || sig.version == 2) {
    auto hashedLen = r.u8();
    if (!hashedLen) return fail(hashedLen.error());
    // One type octet plus four octets of creation time.
    if (*hashedLen != 5) return fail("malformed version 3 signature");
    auto hashed = r.bytes(5);
    if (!hashed) return fail(hashed.error());
    sig.hashedArea = toBytes(*hashed);
    sig.type = (*hashed)[0];
    sig.created = uint32_t((*hashed)[1]) << 24 | uint32_t((*hashed)[2]) << 16 |
                  uint32_t((*hashed)[3]) << 8 | (*hashed)[4];
    auto issuer = r.bytes(8);
    if (!issuer) return fail(issuer.error());
    sig.issuerKeyId = toBytes(*issuer);
    // Version 2 shares this layout and is treated as version 3 from here on.
    sig.version = 3;
    auto algo = r.u8();
    // Chained so that the first failure carries through; algo is dereferenced only once hash is
    // known to be good.
    auto hash = algo ? r.u8() : Result<uint8_t>(Unexpected(algo.error()));
    if (!hash) return fail(hash.error());
    sig.pubAlgo = *algo;
    sig.hashId = *hash;
  } else if (sig.version == 4 || sig.version == 6) {
    size_t start = r.offset();
    auto type = r.u8();
    auto algo = type ? r.u8() : Result<uint8_t>(Unexpected(type.error()));
    auto hash = algo ? r.u8() : Result<uint8_t>(Unexpected(algo.error()));
    if (!hash) return fail(hash.error());
    sig.type = *type;
    sig.pubAlgo = *algo;
    sig.hashId = *hash;
    // The area lengths take four octets in version 6 and two in version 4.
    auto areaLength = [&]() -> Result<uint32_t> {
      if (sig.version == 6) return r.u32();
      auto v = r.u16();
      if (!v) return fail(v.error());
      return uint32_t(*v);
    };
    auto hashedLen = areaLength();
    if (!hashedLen) return fail(hashedLen.error());
    auto hashed = r.bytes(*hashedLen);
    if (!hashed) return fail("signature is cut off in its hashed subpackets");
    // start lies just past the version octet, so start - 1 brings it back in. A version 4 body
    // with 6 bytes of hashed subpackets yields 1 + 3 + 2 + 6 = 12 bytes.
    sig.hashedArea.assign(body.begin() + ptrdiff_t(start - 1), body.begin() + ptrdiff_t(r.offset()));
    auto unhashedLen = areaLength();
    if (!unhashedLen) return fail(unhashedLen.error());
    auto unhashed = r.bytes(*unhashedLen);
    if (!unhashed) return fail("signature is cut off in its unhashed subpackets");
    // The hashed area must go first, since unhashed issuer values only fill fields still empty.
    if (auto p = parseSubpackets(*hashed, true, sig, depth); !p) return fail(p.error());
    if (auto p = parseSubpackets(*unhashed, false, sig, depth); !p) return fail(p.error());
  } else {
    return fail("unsupported signature version {}", sig.version);
  }
  auto prefix = r.bytes(2);
  if (!prefix) return fail(prefix.error());
  sig.hashPrefix[0] = (*prefix)[0];
  sig.hashPrefix[1] = (*prefix)[1];
  if (sig.version == 6) {
    auto saltLen = r.u8();
    if (!saltLen) return fail(saltLen.error());
    // Any length is accepted here; startSignatureHash compares it with what the hash requires.
    auto salt = r.bytes(*saltLen);
    if (!salt) return fail(salt.error());
    sig.salt = toBytes(*salt);
  }
  if (auto v = readSignatureValues(r, sig); !v) return fail(v.error());
  if (!r.empty()) return fail("signature packet has trailing data");
  return sig;
}

}  // namespace

Bytes directKeySignedData(const PublicKey& primary) { return keyHashPrefix(primary); }

// The primary key comes first; swapping the two changes the digest.
Bytes subkeySignedData(const PublicKey& primary, const PublicKey& subkey) {
  Bytes out = keyHashPrefix(primary);
  append(out, keyHashPrefix(subkey));
  return out;
}

// From version 4 on, a marker octet and a four-octet length precede the ID: a 5-byte user ID is
// preceded by B4 00 00 00 05. Version 3 hashes the bare bytes, so sigVersion must be that of the
// signature being checked.
Bytes userIdSignedData(const PublicKey& primary, ByteView userId, bool attribute,
                       uint8_t sigVersion) {
  Bytes out = keyHashPrefix(primary);
  if (sigVersion >= 4) {
    out.push_back(attribute ? 0xD1 : 0xB4);
    appendU32(out, uint32_t(userId.size()));
  }
  append(out, userId);
  return out;
}

Result<crypto::Hasher> startSignatureHash(const Signature& sig) {
  auto algo = sig.hash();
  if (!algo) return fail("unsupported hash algorithm {}", sig.hashId);
  auto h = crypto::Hasher::create(*algo);
  if (!h) return fail(h.error());
  if (sig.version == 6) {
    // Version 6 signatures may not use MD5, SHA-1 or RIPEMD-160 (no salt size is defined).
    if (saltSize(sig.hashId) == 0)
      return fail("{} is not allowed in version 6 signatures", hashName(*algo));
    if (sig.salt.size() != saltSize(sig.hashId)) return fail("signature salt has the wrong size");
    // The salt has to enter the hash before any signed data.
    h->update(sig.salt);
  }
  return h;
}

// At a bare LF, hashes the run before it, then a CR, and lets the LF open the next run: "a\nb"
// goes in as "a", CR, "\nb". A lone CR passes unchanged.
void TextCanonicalizer::update(ByteView data) {
  static constexpr uint8_t kCR = '\r';
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // The first byte of a chunk looks to the previous chunk through lastWasCR_, so a CR LF split
    // between two chunks gains no second CR.
    if (data[i] == '\n' && !(i > 0 ? data[i - 1] == '\r' : lastWasCR_)) {
      hash_.update(data.subspan(start, i - start));
      hash_.update(ByteView(&kCR, 1));
      start = i;
    }
  }
  hash_.update(data.subspan(start));
  // An empty chunk must leave the state as it was, and back() needs at least one byte.
  if (!data.empty()) lastWasCR_ = data.back() == '\r';
}

// Version 3 adds nothing to its five hashed bytes. Later versions append the version, 0xFF and the
// area's length: 12 bytes in version 4 end with 04 FF 00 00 00 0C.
Bytes signatureTrailer(const Signature& sig) {
  Bytes out = sig.hashedArea;
  if (sig.version >= 4) {
    out.push_back(sig.version);
    out.push_back(0xFF);
    appendU32(out, uint32_t(sig.hashedArea.size()));
  }
  return out;
}

// Checks only the digest and the signature values. Dates, issuer and unknownCritical are left to
// the caller.
Result<> finishSignature(const PublicKey& key, const Signature& sig, crypto::Hasher hash) {
  hash.update(signatureTrailer(sig));
  HashAlgo algo = hash.algo();
  Bytes digest = hash.finish();
  // A cheap way out before the public-key operation; two equal bytes prove nothing by themselves.
  if (digest[0] != sig.hashPrefix[0] || digest[1] != sig.hashPrefix[1])
    return fail("the signature does not match (hash prefix differs)");
  return checkValues(key, sig, algo, digest);
}

Result<> verifySignatureOver(const PublicKey& key, const Signature& sig, ByteView data) {
  auto hash = startSignatureHash(sig);
  if (!hash) return fail(hash.error());
  if (sig.type == static_cast<uint8_t>(SigType::text)) {
    // Holds a reference to the hasher, so all text must be fed before the hasher is moved into
    // finishSignature.
    TextCanonicalizer text(*hash);
    text.update(data);
  } else {
    hash->update(data);
  }
  return finishSignature(key, sig, std::move(*hash));
}

}  // namespace mervanto::openpgp
