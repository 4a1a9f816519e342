#pragma once
// X25519 and X448 key agreement (RFC 7748) for session keys: the sender makes
// a fresh ephemeral key pair, sends its public half, and both sides derive the
// same shared secret. Also HKDF (RFC 5869), which RFC 9580 puts behind it.
#include <cstddef>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/crypto/hash.h"

namespace mervanto::openpgp::crypto {

enum class XdhCurve { x25519, x448 };

// Bytes of a public key, a secret key and a shared secret: 32 or 56.
size_t xdhSize(XdhCurve curve);

struct XdhAgreement {
  Bytes ephemeralPublic;
  Bytes sharedSecret;
};

// Agrees on a secret with the recipient's public key (native little-endian
// form) through a fresh ephemeral key. Fails for a public key of the wrong
// size or one of small order (the shared secret would be all zero).
Result<XdhAgreement> xdhAgree(XdhCurve curve, ByteView recipientPublic);

// The same with a given ephemeral secret key, for known-answer tests.
Result<XdhAgreement> xdhAgree(XdhCurve curve, ByteView recipientPublic, ByteView ephemeralSecret);

// HKDF-Extract and -Expand with an empty salt.
Result<Bytes> hkdf(HashAlgo hash, ByteView ikm, ByteView info, size_t length);

}  // namespace mervanto::openpgp::crypto
