#pragma once
// The fixed key and signature policy: which key versions, algorithms, sizes
// and curves a key may use and which hashes signatures may use.
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

inline constexpr int kMinRsaBits = 3072;
inline constexpr std::string_view kMainKey = "main key";
inline constexpr std::string_view kSubkey = "subkey";

// SHA2-256/384/512 and SHA3-256/512 are strong; every other hash is weak.
bool strongHash(HashAlgo hash);
bool strongHashId(uint8_t hashId);

// The hash for signatures made with the key: SHA-256, strong and the fastest
// to compute where processors have instructions for it, unless one of the
// key's keys is on Ed448, whose signatures need a 512-bit hash.
HashAlgo signatureHashFor(const Key& key);

// Nothing when the key's algorithm (and size or curve) is accepted; role is
// kMainKey or kSubkey and names the key in the message.
Result<> algorithmProblem(std::string_view role, const PublicKey& key);

// Nothing when the key meets the policy at the current time; otherwise the
// error of the first rule that fails.
Result<> checkKeyPolicy(const Key& key);
// The same at a given moment (tests place keys around it).
Result<> checkKeyPolicyAt(const Key& key, Time now);

}  // namespace mervanto::openpgp
