#pragma once
// Signature packets (versions 3, 4 and 6): parsing, the data each signature
// type covers, and verification of a finished hash against a key.
//
// A signature over a stream is checked in three steps so that the caller can
// feed the data itself: startSignatureHash, then update the hasher with the
// data (through TextCanonicalizer for text signatures), then finishSignature.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/public_key.h"

namespace mervanto::openpgp {

enum class SigType : uint8_t {
  binary = 0x00,
  text = 0x01,
  standalone = 0x02,
  certGeneric = 0x10,
  certPersona = 0x11,
  certCasual = 0x12,
  certPositive = 0x13,
  subkeyBinding = 0x18,
  primaryKeyBinding = 0x19,
  directKey = 0x1F,
  keyRevocation = 0x20,
  subkeyRevocation = 0x28,
  certRevocation = 0x30,
};

inline bool isCertification(uint8_t type) { return type >= 0x10 && type <= 0x13; }

// Key flags (first octet).
inline constexpr uint8_t kFlagCertify = 0x01;
inline constexpr uint8_t kFlagSign = 0x02;
inline constexpr uint8_t kFlagEncryptCommunications = 0x04;
inline constexpr uint8_t kFlagEncryptStorage = 0x08;

// Reason for revocation: key material compromised.
inline constexpr uint8_t kRevocationCompromised = 2;

struct Signature {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t pubAlgo = 0;
  uint8_t hashId = 0;
  // What the trailer hashes: v4/v6 from the version byte to the end of the
  // hashed subpackets; v3 the type and creation time.
  Bytes hashedArea;
  uint8_t hashPrefix[2]{};
  Bytes salt;                // v6
  std::vector<Bytes> mpis;   // RSA: s; DSA, ECDSA, legacy EdDSA: r, s
  Bytes native;              // Ed25519, Ed448: R || S

  // From the hashed subpackets, except where noted.
  uint32_t created = 0;
  uint32_t expiresAfter = 0;     // signature expiration, seconds after creation; 0: none
  uint32_t keyExpiresAfter = 0;  // key expiration, seconds after the key's creation; 0: none
  Bytes issuerKeyId;             // issuer subpacket (either area)
  Bytes issuerFingerprint;       // issuer fingerprint subpacket without its version (either area)
  std::optional<uint8_t> keyFlags;
  bool primaryUserId = false;
  Bytes preferredSymmetric;
  std::optional<uint8_t> revocationReason;
  // A critical subpacket or notation that this implementation does not know:
  // the signature must not be relied on.
  bool unknownCritical = false;
  // Embedded signatures (primary key binding signatures inside a subkey
  // binding), from either area.
  std::vector<Signature> embedded;
  // Set by the key reader: the index in `embedded` of a back-signature that
  // verified against the subkey; -1 when there is none.
  int verifiedBackSignature = -1;

  std::optional<HashAlgo> hash() const { return hashAlgoFromId(hashId); }
  // The issuer's key ID from the issuer subpacket or the fingerprint.
  Bytes issuer() const;
  bool issuedBy(const PublicKey& key) const;
};

Result<Signature> parseSignature(ByteView body);

// Data covered by key signatures, before the trailer.
Bytes directKeySignedData(const PublicKey& primary);
Bytes subkeySignedData(const PublicKey& primary, const PublicKey& subkey);
Bytes userIdSignedData(const PublicKey& primary, ByteView userId, bool attribute,
                       uint8_t sigVersion);

// The hasher for a signature, with a v6 signature's salt already fed in.
Result<crypto::Hasher> startSignatureHash(const Signature& sig);

// Feeds text with every line ending made CR LF, as text signatures (type
// 0x01) hash it; keeps its state across chunks.
class TextCanonicalizer {
 public:
  explicit TextCanonicalizer(crypto::Hasher& hash) : hash_(hash) {}
  void update(ByteView data);

 private:
  crypto::Hasher& hash_;
  bool lastWasCR_ = false;
};

// The bytes hashed after the data: the hashed area and the final trailer.
Bytes signatureTrailer(const Signature& sig);

// Completes the hash with the trailer and checks the signature with key.
Result<> finishSignature(const PublicKey& key, const Signature& sig, crypto::Hasher hash);

// Checks a signature over data held whole in memory; text signatures are
// canonicalized.
Result<> verifySignatureOver(const PublicKey& key, const Signature& sig, ByteView data);

}  // namespace mervanto::openpgp
