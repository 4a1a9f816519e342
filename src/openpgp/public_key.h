#pragma once
// One public key packet (primary key or subkey): version, algorithm, creation
// time and key material, with its fingerprint and key ID.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/crypto/ecc.h"

namespace mervanto::openpgp {

// OpenPGP public-key algorithm numbers.
enum class PubAlgo : uint8_t {
  rsa = 1,
  rsaEncryptOnly = 2,
  rsaSignOnly = 3,
  elgamal = 16,
  dsa = 17,
  ecdh = 18,
  ecdsa = 19,
  eddsaLegacy = 22,
  x25519 = 25,
  x448 = 26,
  ed25519 = 27,
  ed448 = 28,
};

bool canSign(PubAlgo algo);
bool canEncrypt(PubAlgo algo);

struct PublicKey {
  uint8_t version = 0;  // 4 or 6
  uint32_t created = 0;  // seconds since 1970, UTC
  PubAlgo algorithm{};
  // Key material. RSA: n, e. DSA: p, q, g, y. ElGamal: p, g, y. ECDH, ECDSA
  // and legacy EdDSA: the point. Each as the MPI's bytes.
  std::vector<Bytes> mpis;
  // ECDH, ECDSA and legacy EdDSA: the curve's OID, and the curve when known.
  Bytes curveOid;
  std::optional<crypto::Curve> curve;
  // ECDH: the KDF hash and key-wrap cipher numbers.
  uint8_t kdfHash = 0;
  uint8_t kdfCipher = 0;
  // X25519, X448, Ed25519, Ed448: the native public key.
  Bytes native;

  Bytes body;         // the public part of the packet body, as hashed
  Bytes fingerprint;  // 20 bytes (v4) or 32 bytes (v6)
  Bytes keyId;        // 8 bytes

  // The RSA modulus size in bits; 0 for other algorithms.
  int rsaBits() const;
  // The curve's name for messages ("P-256", "Curve25519", ...), or its OID.
  std::string curveName() const;
};

// Parses the public part of a (public or secret) key packet body.
// `consumed` is set to the length of the public part.
Result<PublicKey> parsePublicKeyPacket(ByteView body, size_t* consumed = nullptr);

// The bytes hashed for a key in key signatures: 0x99 and a two-byte length
// (v4) or 0x9B and a four-byte length (v6), then the body.
Bytes keyHashPrefix(const PublicKey& key);

}  // namespace mervanto::openpgp
