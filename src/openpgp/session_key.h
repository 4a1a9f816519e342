#pragma once
// The session key of an encrypted message, and the public-key encrypted
// session key packets (version 3) that hand it to each recipient: RSA with
// PKCS#1 v1.5, ECDH on Curve25519 and Curve448 (RFC 6637), X25519 and X448
// (RFC 9580).
#include <cstdint>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/public_key.h"

namespace mervanto::openpgp {

// OpenPGP symmetric algorithm numbers that this library encrypts with.
enum class SymAlgo : uint8_t { aes128 = 7, aes192 = 8, aes256 = 9 };

// Key bytes of a symmetric algorithm; 0 for one we do not implement.
size_t symKeySize(uint8_t algo);

struct SessionKey {
  SymAlgo algo{};
  Bytes key;
};

// A fresh key from the system's secure random source.
Result<SessionKey> randomSessionKey(SymAlgo algo);

// The body of a public-key encrypted session key packet for one recipient
// key, which must be able to encrypt. ephemeralSecret, for known-answer tests
// only, fixes the ephemeral key of the ECDH, X25519 and X448 methods; empty
// means a fresh random one.
Result<Bytes> sessionKeyPacketBody(const PublicKey& key, const SessionKey& sessionKey,
                                   ByteView ephemeralSecret = {});

}  // namespace mervanto::openpgp
