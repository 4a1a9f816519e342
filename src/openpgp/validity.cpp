/*
 * Judges keys and signatures at a moment the caller passes in; no clock is read and no state is
 * kept. Small tests for expiry and revocation feed one check for the primary key and one for a
 * subkey, and both the check of a signer and the lists of usable keys run the primary check before
 * any subkey's. The pointers handed out point into the Key given, so it must outlive them. Signers
 * are recognised by address, so a signer must come from the same Key object it is checked against.
 */
#include "openpgp/validity.h"

#include <algorithm>
#include <climits>

#include "core/time.h"

namespace mervanto::openpgp {

namespace {

// Signed 64 bits, so that differences from the unsigned 32-bit dates can be negative instead of
// wrapping.
int64_t secs(Seconds t) { return t.time_since_epoch().count(); }

// Checks of the self-signature that vouches for the primary key.
Result<> checkPrimaryAt(const Key& key, Seconds now) {
  if (revokedAt(key.revocations, now)) return fail("the key is revoked");
  const UserId* uid = primaryIdentity(key);
  const Signature* self = uid ? uid->selfSignature() : nullptr;
  if (uid && self && revokedAt(uid->revocations, now))
    return fail("the key's primary user ID is revoked");
  // A user ID without a self-signature does not speak for the key, so its revocations were passed
  // over above and the direct-key signature takes its place.
  if (!self) self = key.directSignature();
  if (!self) return fail("the key has no valid self-signature");
  if (self->unknownCritical)
    return fail("the key's self-signature has an unknown critical subpacket or notation");
  if (signatureExpiredAt(*self, now)) return fail("the key's self-signature has expired");
  if (keyExpiredAt(key.primary, *self, now)) return fail("the key has expired");
  // A direct-key signature can set an expiration of its own.
  if (const Signature* direct = key.directSignature(); direct && direct != self) {
    if (direct->unknownCritical)
      return fail("the key's direct signature has an unknown critical subpacket or notation");
    if (keyExpiredAt(key.primary, *direct, now)) return fail("the key has expired");
  }
  return {};
}

// Looks at the subkey alone; callers must have passed checkPrimaryAt first, as a sound binding
// means nothing under a revoked or expired primary key.
Result<> checkSubkeyAt(const Key& key, const Subkey& sub, bool needBackSignature, Seconds now) {
  if (revokedAt(sub.revocations, now)) return fail("the subkey is revoked");
  const Signature* binding = sub.binding();
  if (!binding) return fail("the subkey has no binding signature");
  if (binding->unknownCritical)
    return fail("the subkey's binding has an unknown critical subpacket or notation");
  if (signatureExpiredAt(*binding, now)) return fail("the subkey's binding signature has expired");
  if (keyExpiredAt(sub.key, *binding, now)) return fail("the subkey has expired");
  if (needBackSignature) {
    // The value is an index into embedded, negative when no back-signature was verified, so it
    // must be tested before the cast to size_t.
    if (binding->verifiedBackSignature < 0)
      return fail("the signing subkey has no valid back-signature");
    const Signature& back = binding->embedded[size_t(binding->verifiedBackSignature)];
    if (back.unknownCritical)
      return fail("the subkey's back-signature has an unknown critical subpacket or notation");
    if (signatureExpiredAt(back, now)) return fail("the subkey's back-signature has expired");
  }
  (void)key;
  return {};
}

}  // namespace

bool signatureExpiredAt(const Signature& sig, Seconds t) {
  int64_t now = secs(t);
  if (now < int64_t(sig.created)) return true;
  // Created at 1000 with expiresAfter 60, a signature holds from 1000 up to and including 1060 and
  // counts as expired at 1061, and also at 999. Zero means no expiration.
  return sig.expiresAfter != 0 && int64_t(sig.created) + sig.expiresAfter < now;
}

bool revokedAt(const std::vector<Signature>& revocations, Seconds t) {
  return std::ranges::any_of(revocations, [&](const Signature& r) {
    // A revocation dated after t has not taken effect yet, because signatureExpiredAt is also true
    // before the creation date.
    return r.revocationReason == kRevocationCompromised || !signatureExpiredAt(r, t);
  });
}

bool keyExpiredAt(const PublicKey& key, const Signature& sig, Seconds t) {
  int64_t now = secs(t);
  if (now < int64_t(key.created)) return true;
  // The lifetime runs from the key's creation, not the signature's: a key made at 1000 with
  // keyExpiresAfter 3000 ends after 4000, even if the signature was made at 3500.
  return sig.keyExpiresAfter != 0 && int64_t(key.created) + sig.keyExpiresAfter < now;
}

const UserId* primaryIdentity(const Key& key) {
  const UserId* choice = nullptr;
  for (const UserId& candidate : key.userIds) {
    if (!choice) {
      choice = &candidate;
      continue;
    }
    // Revocations are counted here whatever their dates; whether one is in force is left to
    // checkPrimaryAt.
    if (candidate.revocations.size() != choice->revocations.size()) {
      if (candidate.revocations.size() < choice->revocations.size()) choice = &candidate;
      continue;
    }
    const Signature* mine = choice->selfSignature();
    const Signature* theirs = candidate.selfSignature();
    if (!mine) {
      choice = &candidate;
      continue;
    }
    if (!theirs) continue;
    if (mine->primaryUserId != theirs->primaryUserId) {
      if (theirs->primaryUserId) choice = &candidate;
      continue;
    }
    // Strictly newer, so between equal dates the user ID that comes first in the key stays.
    if (theirs->created > mine->created) choice = &candidate;
  }
  return choice;
}

const Signature* primarySelfSignature(const Key& key) {
  const UserId* uid = primaryIdentity(key);
  if (uid && uid->selfSignature()) return uid->selfSignature();
  return key.directSignature();
}

bool flagsAllowSigning(const PublicKey& key, const Signature* selfSig) {
  if (!canSign(key.algorithm)) return false;
  // A missing signature sets no limit here, so callers that need a binding must test for it
  // themselves.
  return !selfSig || !selfSig->keyFlags || (*selfSig->keyFlags & kFlagSign);
}

bool flagsAllowEncryption(const PublicKey& key, const Signature* selfSig) {
  if (!canEncrypt(key.algorithm)) return false;
  return !selfSig || !selfSig->keyFlags ||
         (*selfSig->keyFlags & (kFlagEncryptCommunications | kFlagEncryptStorage));
}

// Dates and revocations are not looked at, so a key found here still has to pass checkSignerAt.
const PublicKey* findSigner(const Key& key, const Signature& sig) {
  if (sig.issuedBy(key.primary) && flagsAllowSigning(key.primary, primarySelfSignature(key)))
    return &key.primary;
  for (const Subkey& sub : key.subkeys) {
    if (!sig.issuedBy(sub.key)) continue;
    const Signature* binding = sub.binding();
    if (binding && binding->verifiedBackSignature >= 0 && flagsAllowSigning(sub.key, binding))
      return &sub.key;
  }
  return nullptr;
}

int64_t secondsAhead(uint32_t created, Seconds t) {
  return std::max<int64_t>(0, int64_t(created) - secs(t));
}

Seconds keyJudgedAt(const Key& key, Seconds t) {
  // Dates further ahead are left to the usual rules, which refuse them.
  int64_t latest = secs(t);
  auto consider = [&](uint32_t created) {
    int64_t ahead = secondsAhead(created, t);
    // The allowance is measured from t, not from latest, so dates cannot push each other forward:
    // with t = 1000, dates of 1200 and 1400 give 1200, as 1400 is 400 seconds ahead and the limit
    // is 300.
    if (ahead <= kClockSkewAllowance) latest = std::max(latest, secs(t) + ahead);
  };
  auto considerSig = [&](const Signature* s) {
    if (s) consider(s->created);
  };
  consider(key.primary.created);
  for (const UserId& uid : key.userIds) considerSig(uid.selfSignature());
  considerSig(key.directSignature());
  for (const Subkey& sub : key.subkeys) {
    consider(sub.key.created);
    considerSig(sub.binding());
  }
  return Seconds{std::chrono::seconds(latest)};
}

Result<> checkSignerAt(const Key& key, const PublicKey& signer, const Signature& sig, Seconds now) {
  if (sig.unknownCritical)
    return fail("the signature has an unknown critical subpacket or notation");
  int64_t ahead = secondsAhead(sig.created, now);
  if (ahead > kClockSkewAllowance) {
    return fail(Error(fmt::format("the signature is dated {} in the future", roughDuration(ahead)),
                      ErrorKind::clockAhead, int(std::min<int64_t>(ahead, INT32_MAX))));
  }
  // From here on the signature's own date is the moment if it lies ahead. Without this step a
  // signature dated 2 seconds ahead would be reported as expired.
  now += std::chrono::seconds(ahead);
  if (signatureExpiredAt(sig, now)) return fail("the signature has expired");
  if (sig.created < signer.created) return fail("the signature is older than its key");
  if (auto r = checkPrimaryAt(key, now); !r) return r;
  // Compared by address: a copy of the primary key would match nothing here and end in the error
  // below.
  if (&signer == &key.primary) return {};
  for (const Subkey& sub : key.subkeys)
    if (&sub.key == &signer) return checkSubkeyAt(key, sub, true, now);
  return fail("the signing key is not part of this key");
}

namespace {

// The valid subkeys whose binding allows a use, newest first, then the
// primary key if its flags allow it; nothing when the key itself is not
// valid. A signing subkey also needs its back-signature.
std::vector<const PublicKey*> keysFor(const Key& key, Seconds now,
                                      bool (*allows)(const PublicKey&, const Signature*),
                                      bool signing) {
  std::vector<const PublicKey*> out;
  if (!checkPrimaryAt(key, now)) return out;
  std::vector<const Subkey*> subs;
  // The separate test for a binding is needed because the flag test accepts a null one.
  for (const Subkey& sub : key.subkeys)
    if (allows(sub.key, sub.binding()) && sub.binding() && checkSubkeyAt(key, sub, signing, now))
      subs.push_back(&sub);
  // Subkeys created in the same second keep their order in the key. The primary key is added after
  // the sort, so it comes last however new it is.
  std::ranges::stable_sort(subs, [](const Subkey* a, const Subkey* b) {
    return a->key.created > b->key.created;
  });
  for (const Subkey* s : subs) out.push_back(&s->key);
  if (allows(key.primary, primarySelfSignature(key))) out.push_back(&key.primary);
  return out;
}

}  // namespace

std::vector<const PublicKey*> signingKeysAt(const Key& key, Seconds now) {
  return keysFor(key, now, flagsAllowSigning, true);
}

// No back-signature is asked for, since that is required of signing subkeys.
std::vector<const PublicKey*> encryptionKeysAt(const Key& key, Seconds now) {
  return keysFor(key, now, flagsAllowEncryption, false);
}

}  // namespace mervanto::openpgp
