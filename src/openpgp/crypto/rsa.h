#pragma once
// RSA with PKCS#1 v1.5, as OpenPGP uses it for signatures and session keys.
// Numbers are big-endian magnitudes as they stand in OpenPGP MPIs.
#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/crypto/hash.h"

namespace mervanto::openpgp::crypto {

Result<> rsaVerify(ByteView n, ByteView e, HashAlgo hash, ByteView digest, ByteView signature);
// The encrypted message, as long as the modulus.
Result<Bytes> rsaEncrypt(ByteView n, ByteView e, ByteView message);

}  // namespace mervanto::openpgp::crypto
