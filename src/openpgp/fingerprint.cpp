#include "openpgp/fingerprint.h"

#include "core/quote.h"
#include "core/shape.h"
#include "core/text.h"

namespace mervanto::openpgp {

std::string fingerprintOf(const Key& key) { return toHex(key.primary.fingerprint); }

std::string groupFingerprint(std::string_view fingerprint) {
  std::string upper = asciiUpper(fingerprint);
  std::string out;
  out.reserve(upper.size() + upper.size() / 4);
  for (size_t i = 0; i < upper.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += upper[i];
  }
  return out;
}

bool isFullFingerprint(std::string_view s) { return isUpperHex(s, 40) || isUpperHex(s, 64); }

Result<std::string> normalizeFingerprint(std::string_view typed) {
  std::string cleaned;
  for (char c : trimSpace(typed))
    if (c != ' ' && c != ':' && c != '\t') cleaned += c;
  // Upper-casing beyond ASCII cannot produce a hex digit or an X, so the
  // ASCII form decides the same as a full Unicode one.
  cleaned = asciiUpper(cleaned);
  if (cleaned.starts_with("0X")) cleaned.erase(0, 2);
  if (!isFullFingerprint(cleaned))
    return fail("{} isn't a full key fingerprint (40 or 64 hex characters)", quote(typed));
  return cleaned;
}

}  // namespace mervanto::openpgp
