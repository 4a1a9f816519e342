/*
 * Puts the OpenPGP library's answers into the relay's own terms: a fingerprint or a refusal for an
 * offered key, a verdict for a detached signature, and plain fields for a transition statement.
 * Callers such as checkChallengeSignature turn verdicts into refusals with the two refusal
 * builders here, so the wording stays the same wherever they are used.
 */
#include "relay/api/keys.h"

#include "core/time.h"
#include "openpgp/detached.h"
#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/policy.h"
#include "openpgp/read_key.h"
#include "openpgp/statement.h"
#include "openpgp/validity.h"

namespace mervanto::relay {

Outcome<std::string> acceptAccountKey(const std::string& armored, const std::string& email,
                                      int64_t now) {
  if (armored.empty()) return refuse(400, "bad_key", "public_key is missing");
  auto key = openpgp::parsePublicKey(armored, "");
  if (!key) {
    return refuse(400, "bad_key", fmt::format("the public key could not be read: {}", key.error()));
  }
  // A key just made on a computer whose clock runs ahead is dated ahead too.
  openpgp::Seconds at = openpgp::keyJudgedAt(*key, openpgp::Seconds{std::chrono::seconds(now)});
  // Tested before the policy, so a wrong clock is named as the cause. A lead of exactly the
  // allowance still passes.
  if (int64_t ahead = openpgp::secondsAhead(key->primary.created, at);
      ahead > openpgp::kClockSkewAllowance) {
    return std::unexpected(clockAheadRefusal(ahead));
  }
  // Judged at the moment chosen above and not at now, as is the encryption key check below, so
  // both see the key at one time.
  if (auto ok = openpgp::checkKeyPolicyAt(*key, Time::fromUnix(at.time_since_epoch().count()));
      !ok) {
    return refuse(400, "key_policy",
                  fmt::format("the key doesn't meet Mervanto's policy: {}; make a new key",
                              ok.error()));
  }
  std::string fingerprint = openpgp::fingerprintOf(*key);
  // Senders encrypt to the account's key: without a usable encryption key
  // nobody could send to this account, and they would only learn it from a
  // key ID they cannot act on.
  if (openpgp::encryptionKeysAt(*key, at).empty()) {
    return refuse(400, "no_encryption_key",
                  fmt::format("key {} has no valid encryption subkey; add one with `gpg "
                              "--quick-add-key {} cv25519 encr` and try again",
                              openpgp::groupFingerprint(fingerprint), fingerprint));
  }
  // The last of the checks: a key with several problems is refused for the first in the order
  // clock, policy, encryption key, user ID. The message groups the fingerprint for reading but
  // leaves it plain in the command to be copied.
  if (!openpgp::hasEmail(*key, email)) {
    return refuse(400, "no_user_id",
                  fmt::format("key {} has no user ID for {}; add one with `gpg --quick-add-uid "
                              "{} {}` and try again",
                              openpgp::groupFingerprint(fingerprint), email, fingerprint, email));
  }
  return fingerprint;
}

SignatureJudgement judgeSignature(const std::string& armoredKey, std::string_view text,
                                  const std::string& signature, int64_t now) {
  // An empty result carries the default verdict, bad. An unreadable key and any failure not told
  // apart below end the same way.
  if (signature.empty()) return {};
  auto key = openpgp::parsePublicKey(armoredKey, "");
  if (!key) return {};
  auto checked = openpgp::checkDetachedAt(*key, text, signature, Time::fromUnix(now));
  if (checked) return {SignatureVerdict::good};
  // Compares the whole message, so wrapping or rewording that error in the library would turn this
  // verdict into bad.
  if (checked.error().message() == openpgp::kWeakHashProblem) return {SignatureVerdict::weakHash};
  // For this kind of error, status() carries the seconds ahead, which clockAheadRefusal puts into
  // words.
  if (const Error* ahead = checked.error().find(ErrorKind::clockAhead)) {
    return {SignatureVerdict::clockAhead, ahead->status()};
  }
  return {};
}

Refusal clockAheadRefusal(int64_t secondsAhead) {
  return Refusal{400, "clock_ahead",
                 fmt::format("this computer's clock is {} ahead of the relay's; set it right and "
                             "try again",
                             roughDuration(secondsAhead))};
}

// whatWasSigned lands in mid-sentence, so pass a phrase with its article, such as "the sign-in
// challenge".
Refusal weakHashRefusal(std::string_view whatWasSigned) {
  return Refusal{401, "weak_hash",
                 fmt::format("the signature over {} uses SHA-1 or another hash weaker than "
                             "SHA-256; sign with SHA-256 or stronger (for gpg: "
                             "--personal-digest-preferences SHA512)",
                             whatWasSigned)};
}

// Gives only what the text claims. Comparing the email, fingerprints and date with the account and
// its keys is left to the caller.
std::optional<StatementFacts> readStatement(const std::string& text) {
  openpgp::TransitionStatement s = openpgp::parseTransitionStatement(text);
  if (!s.ok) return std::nullopt;
  return StatementFacts{s.email, s.oldFingerprint, s.newFingerprint, s.date.unixSeconds()};
}

}  // namespace mervanto::relay
