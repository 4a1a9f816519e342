/*
 * Turns the body of a key packet into a PublicKey with its fingerprint and key ID.
 * parsePublicKeyPacket reads the common fields, then readMaterial picks the layout by algorithm.
 * The helpers all advance the same BodyReader, so its final offset marks where the public part
 * ends. Those bytes become the key's body, which keyHashPrefix frames for the fingerprint, so the
 * body has to be set before hashing.
 */
#include "openpgp/public_key.h"

#include "openpgp/crypto/hash.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {

namespace {

// Only listed numbers are cast, so the switch in readMaterial gets named values from the parser. A
// new algorithm needs a case both here and there.
std::optional<PubAlgo> knownAlgo(uint8_t id) {
  switch (id) {
    case 1: case 2: case 3: case 16: case 17: case 18: case 19: case 22:
    case 25: case 26: case 27: case 28:
      return static_cast<PubAlgo>(id);
    default:
      return std::nullopt;
  }
}

size_t nativeSize(PubAlgo algo) {
  switch (algo) {
    case PubAlgo::x25519: return 32;
    case PubAlgo::x448: return 56;
    case PubAlgo::ed25519: return 32;
    case PubAlgo::ed448: return 57;
    default: return 0;
  }
}

Result<> readMpis(BodyReader& r, int count, std::vector<Bytes>& out) {
  for (int i = 0; i < count; ++i) {
    auto m = r.mpi();
    if (!m) return fail(m.error());
    // The reader returns a view into the packet, so the bytes are copied to let the key outlive
    // that buffer.
    out.push_back(toBytes(*m));
  }
  return {};
}

Result<> readCurve(BodyReader& r, PublicKey& key) {
  auto len = r.u8();
  if (!len) return fail(len.error());
  if (*len == 0 || *len == 0xFF) return fail("invalid curve OID length {}", *len);
  auto oid = r.bytes(*len);
  if (!oid) return fail(oid.error());
  key.curveOid = toBytes(*oid);
  // An unknown OID is not an error: the curve stays empty, the key still parses, and curveName
  // falls back to the OID's text.
  key.curve = crypto::curveFromOid(*oid);
  return readMpis(r, 1, key.mpis);
}

Result<> readMaterial(BodyReader& r, PublicKey& key) {
  switch (key.algorithm) {
    case PubAlgo::rsa:
    case PubAlgo::rsaEncryptOnly:
    case PubAlgo::rsaSignOnly:
      return readMpis(r, 2, key.mpis);
    case PubAlgo::dsa:
      return readMpis(r, 4, key.mpis);
    case PubAlgo::elgamal:
      return readMpis(r, 3, key.mpis);
    case PubAlgo::ecdsa:
    case PubAlgo::eddsaLegacy:
      return readCurve(r, key);
    case PubAlgo::ecdh: {
      if (auto c = readCurve(r, key); !c) return c;
      // KDF parameters: length, reserved 1, hash, cipher.
      auto len = r.u8();
      if (!len) return fail(len.error());
      auto kdf = r.bytes(*len);
      if (!kdf) return fail(kdf.error());
      // The length test comes first because the field may be shorter than the indexes used here.
      // Bytes after the third are accepted and ignored, but they still count as part of the hashed
      // body.
      if (*len < 3 || (*kdf)[0] != 1) return fail("unsupported ECDH key derivation parameters");
      key.kdfHash = (*kdf)[1];
      key.kdfCipher = (*kdf)[2];
      return {};
    }
    case PubAlgo::x25519:
    case PubAlgo::x448:
    case PubAlgo::ed25519:
    case PubAlgo::ed448: {
      // These keys carry no length of their own, so the algorithm alone sets how many bytes are
      // read.
      auto v = r.bytes(nativeSize(key.algorithm));
      if (!v) return fail(v.error());
      key.native = toBytes(*v);
      return {};
    }
  }
  return fail("unsupported public-key algorithm {}", int(key.algorithm));
}

}  // namespace

bool canSign(PubAlgo algo) {
  switch (algo) {
    case PubAlgo::rsa: case PubAlgo::rsaSignOnly: case PubAlgo::dsa: case PubAlgo::ecdsa:
    case PubAlgo::eddsaLegacy: case PubAlgo::ed25519: case PubAlgo::ed448:
      return true;
    default:
      return false;
  }
}

bool canEncrypt(PubAlgo algo) {
  switch (algo) {
    case PubAlgo::rsa: case PubAlgo::rsaEncryptOnly: case PubAlgo::elgamal: case PubAlgo::ecdh:
    case PubAlgo::x25519: case PubAlgo::x448:
      return true;
    default:
      return false;
  }
}

int PublicKey::rsaBits() const {
  if (algorithm != PubAlgo::rsa && algorithm != PubAlgo::rsaEncryptOnly &&
      algorithm != PubAlgo::rsaSignOnly)
    return 0;
  if (mpis.empty()) return 0;
  ByteView n = mpis[0];
  while (!n.empty() && n.front() == 0) n = n.subspan(1);
  if (n.empty()) return 0;
  // Full bytes below the top one count 8 bits each, and the loop adds the used bits of the top
  // byte. For 01 00 01 that is 16 + 1 = 17.
  int bits = int(n.size() - 1) * 8;
  for (uint8_t top = n.front(); top; top >>= 1) ++bits;
  return bits;
}

std::string PublicKey::curveName() const {
  if (curve) return std::string(crypto::curveInfo(*curve).name);
  return crypto::oidText(curveOid);
}

Result<PublicKey> parsePublicKeyPacket(ByteView body, size_t* consumed) {
  BodyReader r(body);
  PublicKey key;
  auto version = r.u8();
  if (!version) return fail(version.error());
  key.version = *version;
  if (key.version != 4 && key.version != 6)
    return fail("unsupported key version {}", key.version);
  auto created = r.u32();
  if (!created) return fail(created.error());
  key.created = *created;
  auto algo = r.u8();
  if (!algo) return fail(algo.error());
  auto known = knownAlgo(*algo);
  if (!known) return fail("unsupported public-key algorithm {}", *algo);
  key.algorithm = *known;
  if (key.version == 6) {
    // v6 states the length of the key material, which must agree.
    auto len = r.u32();
    if (!len) return fail(len.error());
    // The stated length covers only the material after the length field, so counting starts here.
    // A version 6 Ed25519 key must state 32.
    size_t start = r.offset();
    if (auto m = readMaterial(r, key); !m) return fail(m.error());
    if (r.offset() - start != *len) return fail("key material length does not match");
  } else if (auto m = readMaterial(r, key); !m) {
    return fail(m.error());
  }
  size_t used = r.offset();
  // The version 4 hash prefix holds the length in two bytes, so a longer body could not be
  // fingerprinted correctly.
  if (key.version == 4 && used > 0xFFFF) return fail("key packet is too long");
  // Only the part read so far is kept. A secret key packet has more data after it, and leaving
  // that out gives the secret and public forms the same fingerprint.
  key.body.assign(body.begin(), body.begin() + ptrdiff_t(used));
  // Set only once the public part has parsed; earlier failures leave the caller's value untouched.
  if (consumed) *consumed = used;

  Bytes hashed = keyHashPrefix(key);
  auto fp = crypto::digest(key.version == 6 ? HashAlgo::sha256 : HashAlgo::sha1, hashed);
  if (!fp) return fail(fp.error());
  key.fingerprint = std::move(*fp);
  // The key ID comes from opposite ends: the first 8 bytes of a version 6 fingerprint, but the
  // last 8 of a version 4 one, bytes 12 to 19 of 20.
  if (key.version == 6)
    key.keyId.assign(key.fingerprint.begin(), key.fingerprint.begin() + 8);
  else
    key.keyId.assign(key.fingerprint.end() - 8, key.fingerprint.end());
  return key;
}

Bytes keyHashPrefix(const PublicKey& key) {
  Bytes out;
  if (key.version == 6) {
    out.push_back(0x9B);
    appendU32(out, uint32_t(key.body.size()));
  } else {
    out.push_back(0x99);
    appendU16(out, uint32_t(key.body.size()));
  }
  append(out, key.body);
  return out;
}

}  // namespace mervanto::openpgp
