#include "openpgp/statement.h"

#include <fmt/format.h>

namespace mervanto::openpgp {

const RE2& transitionPattern() {
  static const RE2 pattern(
      "\\Amervanto-key-transition-v1\\nemail: (\\S+)\\nold: ([0-9A-F]{40}|[0-9A-F]{64})\\n"
      "new: ([0-9A-F]{40}|[0-9A-F]{64})\\ndate: (\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z)\\n\\z");
  return pattern;
}

std::string transitionStatement(std::string_view email, std::string_view oldFingerprint,
                                std::string_view newFingerprint, Time when) {
  Time utc = Time::fromUnix(when.unixSeconds());  // UTC, fraction dropped
  return fmt::format("{}\nemail: {}\nold: {}\nnew: {}\ndate: {}\n", kTransitionHeader, email,
                     oldFingerprint, newFingerprint, utc.rfc3339());
}

TransitionStatement parseTransitionStatement(std::string_view text) {
  TransitionStatement s;
  std::string date;
  if (!RE2::FullMatch(text, transitionPattern(), &s.email, &s.oldFingerprint, &s.newFingerprint,
                      &date))
    return {};
  auto when = parseRFC3339(date);
  if (!when) return {};
  s.date = when->utc();
  s.ok = true;
  return s;
}

}  // namespace mervanto::openpgp
