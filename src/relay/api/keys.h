#pragma once
// What the relay asks of the OpenPGP library: is this a key it may hold for
// an account, does a detached signature check out against a key, and what
// does a key transition statement say.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/api/refusal.h"

namespace mervanto::relay {

// Reads an armored key sent by a client for the account email: exactly one
// key, meeting the key policy, with a user ID for the email. Gives its
// fingerprint (upper-case hex).
Outcome<std::string> acceptAccountKey(const std::string& armored, const std::string& email,
                                      int64_t now);

// Whether signature is a good detached signature over text by the key
// (checked as of now: a revoked or expired key signs nothing). A good
// signature over a weak hash, and one dated further ahead of the relay's
// clock than clocks may differ, are told apart, so the person hears the real
// reason instead of "not your key".
enum class SignatureVerdict { good, weakHash, clockAhead, bad };
struct SignatureJudgement {
  SignatureVerdict verdict = SignatureVerdict::bad;
  int64_t secondsAhead = 0;  // for clockAhead
};
SignatureJudgement judgeSignature(const std::string& armoredKey, std::string_view text,
                                  const std::string& signature, int64_t now);

// The refusal for something the client signed or made with its clock too far
// ahead of the relay's.
Refusal clockAheadRefusal(int64_t secondsAhead);

// The refusal for a weak-hash verdict: what was signed names the document.
Refusal weakHashRefusal(std::string_view whatWasSigned);

struct StatementFacts {
  std::string email;
  std::string oldFingerprint;
  std::string newFingerprint;
  int64_t date = 0;  // Unix seconds
};
std::optional<StatementFacts> readStatement(const std::string& text);

}  // namespace mervanto::relay
