/*
 * Checks account keys, detached signatures and transition statements with the OpenPGP code and
 * puts the results in the relay's own types. A key is parsed, held to the policy and searched for
 * the account's email, in that order, and the first failure becomes the refusal. The caller
 * supplies the time, in Unix seconds, for the policy and signature checks.
 */
#include "relay/keys.h"

#include "openpgp/detached.h"
#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/policy.h"
#include "openpgp/read_key.h"
#include "openpgp/statement.h"

namespace mervanto::relay {

Outcome<std::string> acceptAccountKey(const std::string& armored, const std::string& email,
                                      int64_t now) {
  if (armored.empty()) return refuse(400, "bad_key", "public_key is missing");
  auto key = openpgp::parsePublicKey(armored, "");
  if (!key) {
    return refuse(400, "bad_key", fmt::format("the public key could not be read: {}", key.error()));
  }
  if (auto ok = openpgp::checkKeyPolicyAt(*key, Time::fromUnix(now)); !ok) {
    return refuse(400, "key_policy",
                  fmt::format("the key doesn't meet Mervanto's policy: {}; make a new key",
                              ok.error()));
  }
  // Taken before the user ID test because that refusal quotes it twice: grouped for reading, and
  // plain inside the gpg command.
  std::string fingerprint = openpgp::fingerprintOf(*key);
  if (!openpgp::hasEmail(*key, email)) {
    return refuse(400, "no_user_id",
                  fmt::format("key {} has no user ID for {}; add one with `gpg --quick-add-uid "
                              "{} {}` and try again",
                              openpgp::groupFingerprint(fingerprint), email, fingerprint, email));
  }
  return fingerprint;
}

// An empty signature, an unreadable key and a failed check all give false, so the caller can't
// tell them apart.
bool signatureChecks(const std::string& armoredKey, std::string_view text,
                     const std::string& signature, int64_t now) {
  if (signature.empty()) return false;
  auto key = openpgp::parsePublicKey(armoredKey, "");
  if (!key) return false;
  return openpgp::checkDetachedAt(*key, text, signature, Time::fromUnix(now)).has_value();
}

// The facts are what the text claims; no signature is checked here.
std::optional<StatementFacts> readStatement(const std::string& text) {
  openpgp::TransitionStatement s = openpgp::parseTransitionStatement(text);
  if (!s.ok) return std::nullopt;
  return StatementFacts{s.email, s.oldFingerprint, s.newFingerprint};
}

}  // namespace mervanto::relay
