#pragma once
// AES key wrap (RFC 3394), which protects the session key inside ECDH, X25519
// and X448 session key packets.
#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp::crypto {

// Wraps key data (a multiple of 8 bytes, at least 16) under a 16-, 24- or
// 32-byte key-encryption key; the result is 8 bytes longer.
Result<Bytes> aesKeyWrap(ByteView kek, ByteView keyData);

}  // namespace mervanto::openpgp::crypto
