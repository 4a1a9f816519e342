/*
 * Builds OpenPGP keys and signatures packet by packet, with OpenSSL doing the key generation and
 * signing, so tests can produce combinations of their own choosing. TestKey pairs an OpenSSL
 * private key with the parsed public packet. signatureBody assembles and hashes a signature, then
 * asks the signer for the algorithm's values. KeyBuilder appends key, user ID, subkey and
 * signature packets in the order its methods are called, and that order matters because a
 * signature applies to the component before it. cachedTestKey shares generated keys within the
 * process.
 */
#include "support/pgp_builder.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "openpgp/armor.h"
#include "openpgp/crypto/ecc.h"
#include "openpgp/packet.h"

namespace mervanto::test {

using namespace openpgp;
using crypto::Curve;

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("pgp_builder: " + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// OpenSSL allocates the number because bn starts out null, so it is freed here. The result is
// big-endian without leading zero bytes.
Bytes bnBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) die(std::string("no parameter ") + name);
  Bytes out(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The first call reports the length, the second fills the buffer.
Bytes rawPublic(EVP_PKEY* key) {
  size_t len = 0;
  EVP_PKEY_get_raw_public_key(key, nullptr, &len);
  Bytes out(len);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) die("no raw public key");
  return out;
}

// Used when the spec names no curve. RSA and the fixed-curve algorithms get p256 here too, but
// generate doesn't use it for them.
Curve defaultCurve(PubAlgo algo) {
  switch (algo) {
    case PubAlgo::eddsaLegacy: return Curve::ed25519;
    case PubAlgo::ecdh: return Curve::curve25519;
    default: return Curve::p256;
  }
}

void appendOid(Bytes& out, Curve c) {
  const auto& info = crypto::curveInfo(c);
  out.push_back(uint8_t(info.oid.size()));
  append(out, info.oid);
}

// The length counts the type octet as well as the data, and takes one, two or five octets. With
// 299 bytes of data len is 300: 300 - 192 = 108, so the octets are 192 and 108, which a reader
// turns back into 108 + 192 = 300.
void appendSubpacket(Bytes& out, uint8_t type, ByteView data, bool critical = false) {
  size_t len = data.size() + 1;
  if (len < 192) {
    out.push_back(uint8_t(len));
  } else if (len < 8384) {
    out.push_back(uint8_t(((len - 192) >> 8) + 192));
    out.push_back(uint8_t(len - 192));
  } else {
    out.push_back(0xFF);
    appendU32(out, uint32_t(len));
  }
  // The top bit marks the subpacket critical: a reader that doesn't know the type must then reject
  // the signature.
  out.push_back(uint8_t(type | (critical ? 0x80 : 0)));
  append(out, data);
}

Bytes u32Bytes(uint32_t v) {
  Bytes b;
  appendU32(b, v);
  return b;
}

}  // namespace

struct TestKey::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  Curve curve = Curve::p256;
};

TestKey::TestKey() : impl_(std::make_unique<Impl>()) {}
// Move and destructor are defaulted here, where Impl is complete, since deleting it needs the full
// type. A moved-from key has no Impl and cannot sign.
TestKey::TestKey(TestKey&&) noexcept = default;
TestKey::~TestKey() = default;

// Generates the private key, lays out its public half as the algorithm's key material, wraps that
// in a packet body and parses it back. Unsupported algorithms and failed generation throw.
TestKey TestKey::generate(const KeySpec& spec) {
  TestKey k;
  EVP_PKEY* raw = nullptr;
  Curve curve = spec.curve.value_or(defaultCurve(spec.algorithm));
  k.impl_->curve = curve;
  switch (spec.algorithm) {
    case PubAlgo::rsa: case PubAlgo::rsaSignOnly: case PubAlgo::rsaEncryptOnly:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(spec.rsaBits));
      break;
    case PubAlgo::ecdsa:
    case PubAlgo::eddsaLegacy:
    case PubAlgo::ecdh:
      // Weierstrass curves share the EC key type and are chosen by group name; the others are key
      // types of their own in OpenSSL.
      if (crypto::curveInfo(curve).form == crypto::CurveForm::weierstrass)
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", crypto::curveInfo(curve).osslName);
      else
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, crypto::curveInfo(curve).osslName);
      break;
    case PubAlgo::ed25519: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case PubAlgo::ed448: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"); break;
    case PubAlgo::x25519: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
    case PubAlgo::x448: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X448"); break;
    default: die("algorithm not supported by the builder");
  }
  if (!raw) die("key generation failed");
  // Ownership passes to the Impl here; raw remains a borrowed pointer for reading the public
  // values below.
  k.impl_->key.reset(raw);

  Bytes material;
  switch (spec.algorithm) {
    case PubAlgo::rsa: case PubAlgo::rsaSignOnly: case PubAlgo::rsaEncryptOnly:
      appendMpi(material, bnBytes(raw, OSSL_PKEY_PARAM_RSA_N));
      appendMpi(material, bnBytes(raw, OSSL_PKEY_PARAM_RSA_E));
      break;
    case PubAlgo::ecdsa:
    case PubAlgo::eddsaLegacy:
    case PubAlgo::ecdh: {
      appendOid(material, curve);
      // ECDH adds KDF parameters after the point: SHA-256, AES-128.
      if (crypto::curveInfo(curve).form != crypto::CurveForm::weierstrass) {
        // A 32-byte Curve25519 key thus becomes a 33-byte point.
        Bytes point{0x40};  // native keys carry a 0x40 prefix
        append(point, rawPublic(raw));
        appendMpi(material, point);
        if (spec.algorithm == PubAlgo::ecdh) append(material, Bytes{3, 1, 8, 7});
        break;
      }
      // OpenSSL already returns Weierstrass points in encoded form, so no prefix is added. As
      // above, one call asks for the size and the next one copies.
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
      Bytes point(len);
      EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), len,
                                      &len);
      appendMpi(material, point);
      if (spec.algorithm == PubAlgo::ecdh) append(material, Bytes{3, 1, 8, 7});
      break;
    }
    default:
      // The newer algorithms store the native key bytes as they are, with neither a curve OID nor
      // an MPI length.
      append(material, rawPublic(raw));
      break;
  }
  Bytes body{spec.version};
  appendU32(body, spec.created);
  body.push_back(uint8_t(spec.algorithm));
  // Version 6 puts a four-octet count before the key material; version 4 has none.
  if (spec.version == 6) appendU32(body, uint32_t(material.size()));
  append(body, material);
  // The parsed form supplies the fingerprint, key ID and algorithm that signatures use later, and
  // a malformed body stops the test here.
  auto pub = parsePublicKeyPacket(body);
  if (!pub) die("built key does not parse: " + pub.error().message());
  k.pub_ = std::move(*pub);
  return k;
}

// Signs a finished digest and returns the algorithm-specific fields that end a signature packet:
// one MPI for RSA, two for ECDSA and legacy EdDSA, plain bytes for the newer EdDSA algorithms.
Bytes TestKey::signValues(HashAlgo hash, ByteView digest) const {
  EVP_PKEY* key = impl_->key.get();
  Bytes out;
  auto signDigest = [&](bool rsa) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1) die("sign init");
    // PKCS #1 padding embeds the hash's identifier, so RSA must be told which hash made the
    // digest. ECDSA signs the digest bytes alone.
    if (rsa) {
      EVP_MD* md = EVP_MD_fetch(nullptr, std::string(hashName(hash)).c_str(), nullptr);
      if (!md) die("digest");
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx, md);
      EVP_MD_free(md);
    }
    EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) != 1) die("sign");
    // The size query gives an upper bound; a DER-encoded ECDSA signature is often a little
    // shorter.
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
  };
  switch (pub_.algorithm) {
    case PubAlgo::rsa: case PubAlgo::rsaSignOnly:
      appendMpi(out, signDigest(true));
      return out;
    case PubAlgo::ecdsa: {
      // OpenSSL returns r and s wrapped in DER, while OpenPGP stores them as two separate MPIs, so
      // the wrapping is undone here.
      Bytes der = signDigest(false);
      const unsigned char* p = der.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
      if (!sig) die("ECDSA signature");
      // The get0 calls lend r and s, which stay owned by sig, so it is freed after the loop.
      for (const BIGNUM* bn : {ECDSA_SIG_get0_r(sig), ECDSA_SIG_get0_s(sig)}) {
        Bytes v(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, v.data());
        appendMpi(out, v);
      }
      ECDSA_SIG_free(sig);
      return out;
    }
    default: {
      // EdDSA does its own hashing, so no digest is named and the OpenPGP digest is signed as if
      // it were the message.
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      size_t len = 0;
      if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1)
        die("EdDSA sign init");
      EVP_DigestSign(ctx, nullptr, &len, digest.data(), digest.size());
      Bytes sig(len);
      if (EVP_DigestSign(ctx, sig.data(), &len, digest.data(), digest.size()) != 1) die("EdDSA sign");
      EVP_MD_CTX_free(ctx);
      if (pub_.algorithm == PubAlgo::eddsaLegacy) {
        // The legacy format splits the signature into its R and S halves: 64 bytes become two MPIs
        // made from 32 bytes each.
        size_t half = sig.size() / 2;
        appendMpi(out, ByteView(sig).first(half));
        appendMpi(out, ByteView(sig).subspan(half));
      } else {
        out = std::move(sig);
      }
      return out;
    }
  }
}

// Returns a signature packet body. Options left at zero, empty or unset add no subpacket. What
// gets hashed is, in order, the salt, the signed data and the trailer made from the hashed area,
// so the subpackets must be complete before hashing starts.
Bytes signatureBody(const TestKey& signer, uint8_t type, ByteView data, const SigOptions& opt,
                    const std::vector<Bytes>& embedded) {
  const PublicKey& pub = signer.pub();
  // A version 6 key makes version 6 signatures; other keys make version 4.
  uint8_t version = pub.version == 6 ? 6 : 4;
  Bytes hashed;
  appendSubpacket(hashed, 2, u32Bytes(opt.created));
  if (opt.expiresAfter) appendSubpacket(hashed, 3, u32Bytes(opt.expiresAfter));
  if (opt.keyExpiresAfter) appendSubpacket(hashed, 9, u32Bytes(opt.keyExpiresAfter));
  if (opt.keyFlags) appendSubpacket(hashed, 27, Bytes{*opt.keyFlags});
  if (opt.primaryUserId) appendSubpacket(hashed, 25, Bytes{1});
  if (!opt.preferredSymmetric.empty()) appendSubpacket(hashed, 11, opt.preferredSymmetric);
  if (opt.revocationReason) appendSubpacket(hashed, 29, Bytes{*opt.revocationReason});
  if (opt.criticalNotation) {
    std::string name = "unknown@example.org", value = "x";
    // Four flag octets, two 16-bit lengths, then name and value: 4 + 2 + 2 + 19 + 1 = 28 bytes of
    // data.
    Bytes n{0x80, 0, 0, 0};
    appendU16(n, uint32_t(name.size()));
    appendU16(n, uint32_t(value.size()));
    append(n, asBytes(name));
    append(n, asBytes(value));
    appendSubpacket(hashed, 20, n, true);
  }
  if (opt.unknownCriticalSubpacket) appendSubpacket(hashed, 99, Bytes{1}, true);
  if (opt.issuer) {
    // The fingerprint is preceded by the key version, which tells a reader how long it is.
    Bytes fp{version};
    append(fp, pub.fingerprint);
    appendSubpacket(hashed, 33, fp);
  }
  for (const Bytes& e : embedded) appendSubpacket(hashed, 32, e);
  Bytes unhashed;
  // The key ID is a hint outside the hashed part. Version 6 leaves it out and relies on the
  // fingerprint.
  if (opt.issuer && version == 4) appendSubpacket(unhashed, 16, pub.keyId);

  Signature sig;
  sig.version = version;
  // These bytes serve twice: the trailer is computed from them and the packet body begins with
  // them. The subpacket length takes four octets in version 6 and two in version 4.
  sig.hashedArea = {version, type, uint8_t(pub.algorithm), uint8_t(opt.hash)};
  if (version == 6) appendU32(sig.hashedArea, uint32_t(hashed.size()));
  else appendU16(sig.hashedArea, uint32_t(hashed.size()));
  append(sig.hashedArea, hashed);

  Bytes salt;
  // Version 6 fixes the salt size by hash: 16 bytes for a 32-byte digest, 24 for 48 and 32 for 64.
  // The constant filling makes it repeatable. For version 4 the salt stays empty and adds nothing
  // to the hash.
  if (version == 6) salt.resize(hashSize(opt.hash) >= 64 ? 32 : hashSize(opt.hash) == 48 ? 24 : 16, 0x5A);
  auto hasher = crypto::Hasher::create(opt.hash);
  if (!hasher) die("hash");
  hasher->update(salt);
  // Text signatures cover the data with line endings normalized, so it passes through the
  // canonicalizer; other types hash the bytes as given.
  if (type == uint8_t(SigType::text)) {
    TextCanonicalizer text(*hasher);
    text.update(data);
  } else {
    hasher->update(data);
  }
  hasher->update(signatureTrailer(sig));
  Bytes digest = hasher->finish();

  Bytes body = sig.hashedArea;
  if (version == 6) appendU32(body, uint32_t(unhashed.size()));
  else appendU16(body, uint32_t(unhashed.size()));
  append(body, unhashed);
  // The first two digest octets go in the clear, so a reader can spot a mismatch before doing the
  // public key operation.
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  if (version == 6) {
    body.push_back(uint8_t(salt.size()));
    append(body, salt);
  }
  append(body, signer.signValues(opt.hash, digest));
  return body;
}

std::string detachedSignature(const TestKey& signer, std::string_view data, const SigOptions& opt,
                              SigType type) {
  Bytes packets;
  appendPacket(packets, PacketTag::signature,
               signatureBody(signer, uint8_t(type), asBytes(data), opt));
  return encodeArmor(kArmorSignature, packets);
}

void KeyBuilder::addKeyPacket() { appendPacket(packets_, PacketTag::publicKey, primary_.packetBody()); }

// The packet is added first because that also sets lastUserId_, which the certification covers.
// Key flags default to certify and sign unless the caller set some, even zero.
KeyBuilder& KeyBuilder::userId(const std::string& text, SigOptions opt) {
  userIdWithoutSignature(text);
  if (!opt.keyFlags) opt.keyFlags = kFlagCertify | kFlagSign;
  Bytes data = userIdSignedData(primary_.pub(), lastUserId_, false, primary_.pub().version == 6 ? 6 : 4);
  appendPacket(packets_, PacketTag::signature,
               signatureBody(primary_, uint8_t(SigType::certPositive), data, opt));
  return *this;
}

KeyBuilder& KeyBuilder::userIdWithoutSignature(const std::string& text) {
  lastUserId_ = toBytes(asBytes(text));
  appendPacket(packets_, PacketTag::userId, lastUserId_);
  return *this;
}

// Covers the most recently added user ID. Call it before adding a subkey, or the revocation lands
// after the wrong packet.
KeyBuilder& KeyBuilder::revokeLastUserId(SigOptions opt) {
  Bytes data = userIdSignedData(primary_.pub(), lastUserId_, false, primary_.pub().version == 6 ? 6 : 4);
  appendPacket(packets_, PacketTag::signature,
               signatureBody(primary_, uint8_t(SigType::certRevocation), data, opt));
  return *this;
}

// Signs the primary key itself, so it belongs before the first user ID or subkey.
KeyBuilder& KeyBuilder::directSignature(SigOptions opt) {
  appendPacket(packets_, PacketTag::signature,
               signatureBody(primary_, uint8_t(SigType::directKey),
                             directKeySignedData(primary_.pub()), opt));
  return *this;
}

KeyBuilder& KeyBuilder::revokeKey(SigOptions opt) {
  appendPacket(packets_, PacketTag::signature,
               signatureBody(primary_, uint8_t(SigType::keyRevocation),
                             directKeySignedData(primary_.pub()), opt));
  return *this;
}

// Adds the subkey and the primary's binding signature, with flags chosen by what the algorithm can
// do: sign, or else both kinds of encryption.
KeyBuilder& KeyBuilder::subkey(const TestKey& sub, SigOptions opt) {
  subkeyWithoutBinding(sub);
  bool signing = canSign(sub.pub().algorithm);
  if (!opt.keyFlags) opt.keyFlags = signing ? kFlagSign : (kFlagEncryptCommunications | kFlagEncryptStorage);
  Bytes data = subkeySignedData(primary_.pub(), sub.pub());
  std::vector<Bytes> embedded;
  // A signing subkey also signs the same data to show that it accepts the primary. That signature
  // goes inside the binding and takes just its hash, creation time and expiry from opt.
  if (signing && opt.backSignature) {
    SigOptions back;
    back.hash = opt.backSignatureHash;
    back.created = opt.created;
    back.expiresAfter = opt.backSignatureExpiresAfter;
    embedded.push_back(signatureBody(sub, uint8_t(SigType::primaryKeyBinding), data, back));
  }
  appendPacket(packets_, PacketTag::signature,
               signatureBody(primary_, uint8_t(SigType::subkeyBinding), data, opt, embedded));
  return *this;
}

KeyBuilder& KeyBuilder::subkeyWithoutBinding(const TestKey& sub) {
  // Keeps a pointer, not a copy, so sub must still exist when revokeLastSubkey is called.
  lastSubkey_ = &sub;
  appendPacket(packets_, PacketTag::publicSubkey, sub.packetBody());
  return *this;
}

KeyBuilder& KeyBuilder::revokeLastSubkey(SigOptions opt) {
  if (!lastSubkey_) die("no subkey to revoke");
  appendPacket(packets_, PacketTag::signature,
               signatureBody(primary_, uint8_t(SigType::subkeyRevocation),
                             subkeySignedData(primary_.pub(), lastSubkey_->pub()), opt));
  return *this;
}

// Writes any body under any tag without checking it, which lets tests insert unknown or malformed
// packets.
KeyBuilder& KeyBuilder::raw(uint8_t tag, ByteView body) {
  appendPacket(packets_, tag, body);
  return *this;
}

std::string KeyBuilder::armored() const { return encodeArmor(kArmorPublicKey, packets_); }

// Equal specs share a key; a different slot gives another key of the same kind. The lock also
// covers generation, and references stay valid as the map grows.
const TestKey& cachedTestKey(const KeySpec& spec, int slot) {
  static std::mutex mu;
  static std::map<std::tuple<int, int, int, int, uint32_t, int>, TestKey> keys;
  std::lock_guard lock(mu);
  // An unset curve is recorded as -1, so it is cached apart from a spec that names the default
  // curve.
  auto id = std::make_tuple(int(spec.algorithm), spec.rsaBits, spec.curve ? int(*spec.curve) : -1,
                            int(spec.version), spec.created, slot);
  auto it = keys.find(id);
  if (it == keys.end()) it = keys.emplace(id, TestKey::generate(spec)).first;
  return it->second;
}

}  // namespace mervanto::test
