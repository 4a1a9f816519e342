/*
 * Writes and reads the text of a key transition. Both directions use one fixed layout: writing
 * fills it in, and reading consumes it from the front, line by line. The reader hands out values
 * only when every line fits, the date parses and nothing follows the last line.
 */
#include "openpgp/statement.h"

#include <fmt/format.h>

#include "core/shape.h"
#include "openpgp/fingerprint.h"

namespace mervanto::openpgp {
namespace {

// "2025-03-04T05:08:09Z": whole seconds in UTC, each field all digits.
bool isStatementDate(std::string_view v) {
  // The length is tested first, which keeps the fixed positions after it in range. Only the shape
  // is judged: "2025-13-45T99:99:99Z" passes here and is left to parseRFC3339.
  return v.size() == 20 && isDigits(v.substr(0, 4), 4) && v[4] == '-' &&
         isDigits(v.substr(5, 2), 2) && v[7] == '-' && isDigits(v.substr(8, 2), 2) &&
         v[10] == 'T' && isDigits(v.substr(11, 2), 2) && v[13] == ':' &&
         isDigits(v.substr(14, 2), 2) && v[16] == ':' && isDigits(v.substr(17, 2), 2) &&
         v[19] == 'Z';
}

}  // namespace

std::string transitionStatement(std::string_view email, std::string_view oldFingerprint,
                                std::string_view newFingerprint, Time when) {
  Time utc = Time::fromUnix(when.unixSeconds());  // UTC, fraction dropped
  return fmt::format("{}\nemail: {}\nold: {}\nnew: {}\ndate: {}\n", kTransitionHeader, email,
                     oldFingerprint, newFingerprint, utc.rfc3339());
}

TransitionStatement parseTransitionStatement(std::string_view text) {
  // The five lines exactly as transitionStatement writes them: no other
  // spacing, line ends or letter case is the same signed text.
  auto field = [&text](std::string_view label, std::string_view& value, auto fits) {
    if (!text.starts_with(label)) return false;
    size_t end = text.find('\n', label.size());
    if (end == std::string_view::npos) return false;
    // For "email: a@b\n" the label takes 7 characters and the line end is at 10, so the value is
    // the 3 characters between and 11 are removed.
    value = text.substr(label.size(), end - label.size());
    text.remove_prefix(end + 1);
    return fits(value);
  };
  auto isFingerprint = [](std::string_view v) { return isFullFingerprint(v); };
  std::string_view header, email, oldFp, newFp, date;
  // Each call cuts its line off the text, so the order of the calls is the order of the lines, and
  // && stops at the first misfit. A line ending in "\r\n" fails because the "\r" stays in the
  // value.
  bool wellFormed =
      field("", header, [](std::string_view v) { return v == kTransitionHeader; }) &&
      field("email: ", email,
            [](std::string_view v) { return !v.empty() && nonSpaceRun(v) == v.size(); }) &&
      field("old: ", oldFp, isFingerprint) && field("new: ", newFp, isFingerprint) &&
      field("date: ", date, isStatementDate) && text.empty();
  if (!wellFormed) return {};
  auto when = parseRFC3339(date);
  if (!when) return {};
  TransitionStatement s{std::string(email), std::string(oldFp), std::string(newFp), when->utc(),
                        true};
  return s;
}

}  // namespace mervanto::openpgp
