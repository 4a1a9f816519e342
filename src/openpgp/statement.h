#pragma once
// The key transition statement: five lines that name the account's email,
// the old and the new key's fingerprint and the moment of the change, signed
// by both keys exactly as written.
#include <string>
#include <string_view>

#include "core/time.h"

namespace mervanto::openpgp {

inline constexpr std::string_view kTransitionHeader = "mervanto-key-transition-v1";

struct TransitionStatement {
  std::string email;
  std::string oldFingerprint;
  std::string newFingerprint;
  Time date;  // UTC, whole seconds
  bool ok = false;
};

// The statement text; the moment is written in UTC without fractions.
std::string transitionStatement(std::string_view email, std::string_view oldFingerprint,
                                std::string_view newFingerprint, Time when);

// The four values and ok = true for a well-formed statement; all empty or
// zero and ok = false otherwise.
TransitionStatement parseTransitionStatement(std::string_view text);

}  // namespace mervanto::openpgp
