#pragma once
// A test-only maker of OpenPGP keys and signatures for the cases that real
// tools will not produce (SHA-1 bindings, revocations dated in the future,
// subkeys without a binding, version 6 keys, X448 and Ed448 keys, critical
// notations). Packets are written with our own packet writer; key pairs and
// signatures come from OpenSSL.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openpgp/bytes.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/public_key.h"
#include "openpgp/signature.h"

namespace mervanto::test {

using openpgp::Bytes;
using openpgp::ByteView;
using openpgp::HashAlgo;
using openpgp::PubAlgo;

// A fixed moment that the built keys are made at (2024-01-01T00:00:00Z), so
// that tests can place other moments around it.
inline constexpr uint32_t kBuiltAt = 1704067200;

struct KeySpec {
  PubAlgo algorithm = PubAlgo::ed25519;
  int rsaBits = 3072;  // RSA only
  // ECDSA, ECDH and legacy EdDSA: the curve; defaults to the algorithm's usual one.
  std::optional<openpgp::crypto::Curve> curve = std::nullopt;
  uint8_t version = 4;
  uint32_t created = kBuiltAt;
};

// A key pair: the OpenPGP public key packet and the OpenSSL private key.
class TestKey {
 public:
  static TestKey generate(const KeySpec& spec);
  TestKey(TestKey&&) noexcept;
  ~TestKey();

  const openpgp::PublicKey& pub() const { return pub_; }
  Bytes packetBody() const { return pub_.body; }
  // The signature values (RSA s; ECDSA, EdDSA legacy r and s as MPIs;
  // native EdDSA R || S), for the digest of the data.
  Bytes signValues(HashAlgo hash, ByteView digest) const;

 private:
  struct Impl;
  TestKey();
  openpgp::PublicKey pub_;
  std::unique_ptr<Impl> impl_;
};

struct SigOptions {
  HashAlgo hash = HashAlgo::sha256;
  uint32_t created = kBuiltAt;
  uint32_t expiresAfter = 0;
  uint32_t keyExpiresAfter = 0;
  std::optional<uint8_t> keyFlags = std::nullopt;
  bool primaryUserId = false;
  std::optional<uint8_t> revocationReason = std::nullopt;
  Bytes preferredSymmetric;
  bool criticalNotation = false;        // adds a critical notation nobody knows
  bool unknownCriticalSubpacket = false;  // adds critical subpacket type 99
  bool issuer = true;                   // issuer and issuer fingerprint subpackets
  bool backSignature = true;            // subkey bindings of signing subkeys only
  HashAlgo backSignatureHash = HashAlgo::sha256;
  uint32_t backSignatureExpiresAfter = 0;
};

// The body of a signature packet of `type` by `signer` over `data` (as the
// signature type defines it), optionally embedding other signature bodies.
Bytes signatureBody(const TestKey& signer, uint8_t type, ByteView data, const SigOptions& opt,
                    const std::vector<Bytes>& embedded = {});

// An armored detached signature over data.
std::string detachedSignature(const TestKey& signer, std::string_view data,
                              const SigOptions& opt = {},
                              openpgp::SigType type = openpgp::SigType::binary);

// Builds a transferable public key packet by packet.
class KeyBuilder {
 public:
  explicit KeyBuilder(const TestKey& primary) : primary_(primary) { addKeyPacket(); }

  KeyBuilder& userId(const std::string& text, SigOptions opt = {});
  KeyBuilder& userIdWithoutSignature(const std::string& text);
  KeyBuilder& revokeLastUserId(SigOptions opt = {});
  KeyBuilder& directSignature(SigOptions opt = {});
  KeyBuilder& revokeKey(SigOptions opt = {});
  // opt.keyFlags defaults to signing for signing algorithms, else encryption.
  KeyBuilder& subkey(const TestKey& sub, SigOptions opt = {});
  KeyBuilder& subkeyWithoutBinding(const TestKey& sub);
  KeyBuilder& revokeLastSubkey(SigOptions opt = {});
  // Any packet, as it is.
  KeyBuilder& raw(uint8_t tag, ByteView body);

  const Bytes& packets() const { return packets_; }
  std::string armored() const;

 private:
  void addKeyPacket();
  const TestKey& primary_;
  const TestKey* lastSubkey_ = nullptr;
  Bytes lastUserId_;
  Bytes packets_;
};

// Keys are cached by spec for the test binary, since RSA keys are slow to make.
// `slot` tells apart keys of the same spec.
const TestKey& cachedTestKey(const KeySpec& spec, int slot = 0);

}  // namespace mervanto::test
