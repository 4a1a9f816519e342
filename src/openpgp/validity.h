#pragma once
// Validity at a moment: expiry and revocation of signatures, keys, subkeys
// and identities, the primary identity, which keys may sign or encrypt, and
// the checks a signature's signer must pass. All comparisons are in whole
// seconds.
#include <chrono>
#include <vector>

#include "core/error.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

using Seconds = std::chrono::sys_seconds;

// Clocks differ, even synchronised ones by tens of milliseconds, and a
// signature's date is in whole seconds: one dated up to this far after `now`
// is judged as of its own date instead of refused. Further ahead, the
// signer's clock is wrong, and the check says so (ErrorKind::clockAhead).
inline constexpr int64_t kClockSkewAllowance = 5 * 60;

// Seconds by which `created` lies after t (0 when it does not).
int64_t secondsAhead(uint32_t created, Seconds t);

// The moment to judge a key received at t: the later of t and the newest
// date on it (the key, its subkeys, their self-signatures and bindings) that
// lies within the allowance, so a key just made on a computer whose clock
// runs a little ahead counts as valid. Expiry and revocation are judged by
// the usual rules at that moment.
Seconds keyJudgedAt(const Key& key, Seconds t);

// Whether t is before the signature's creation, or past its expiration.
bool signatureExpiredAt(const Signature& sig, Seconds t);
// A reason code 2 (key compromised) revokes whatever its dates; any other
// revocation revokes while it has not expired.
bool revokedAt(const std::vector<Signature>& revocations, Seconds t);
// Whether t is before the key's creation, or past the expiration that the
// self-signature or binding sig gives.
bool keyExpiredAt(const PublicKey& key, const Signature& sig, Seconds t);

// The primary identity: fewest revocations, then having a self-signature,
// then the primary-user-ID flag, then the newest self-signature. Null when
// the key has no user IDs.
const UserId* primaryIdentity(const Key& key);

// The self-signature that carries the primary key's properties: the primary
// identity's, else the newest direct-key signature; null when neither exists.
const Signature* primarySelfSignature(const Key& key);

// The key flags that a self-signature or binding grants; keys without a
// flags subpacket may do what their algorithm can.
bool flagsAllowSigning(const PublicKey& key, const Signature* selfSig);
bool flagsAllowEncryption(const PublicKey& key, const Signature* selfSig);

// The primary key or a subkey that issued sig and may sign by its key flags
// (a subkey needs a binding with a verified back-signature); null if none.
const PublicKey* findSigner(const Key& key, const Signature& sig);

// Everything that must hold for a signature by `signer` (the primary key or
// one of key's subkeys) to be believed: the signature, the key's self-
// signature and the subkey's binding and back-signature unexpired and free of
// unknown critical content, nothing revoked, nothing expired, the signature
// made after the key. Judged at `now`, or at the signature's date when that
// is within the allowance ahead of it; further ahead, an error of kind
// clockAhead whose status() is the seconds ahead.
Result<> checkSignerAt(const Key& key, const PublicKey& signer, const Signature& sig, Seconds now);

// Keys usable for signing at `now`, newest first: valid subkeys whose
// binding allows signing and carries a valid back-signature, then the
// primary key if its flags allow it; GnuPG picks the first of them whose
// secret part it has. Empty when the key itself is revoked, expired or has no
// valid self-signature.
std::vector<const PublicKey*> signingKeysAt(const Key& key, Seconds now);

// Keys usable for encryption at `now`, newest first: valid subkeys whose
// binding allows encryption, then the primary key if its flags allow it.
// Empty when the key itself is revoked, expired or has no valid self-signature.
std::vector<const PublicKey*> encryptionKeysAt(const Key& key, Seconds now);

}  // namespace mervanto::openpgp
