#include "openpgp/identity.h"

#include <locale.h>
#include <wctype.h>

#include "core/text.h"
#include "core/utf8.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

namespace {

// The C library's Unicode case tables, independent of the process locale.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

bool sameFold(char32_t a, char32_t b) {
  if (a == b) return true;
  locale_t loc = unicodeLocale();
  if (!loc) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  // Runes in one folding orbit share their lower or their upper case (the
  // Kelvin sign and k, long s and s, ...).
  return towlower_l(wint_t(a), loc) == towlower_l(wint_t(b), loc) ||
         towupper_l(wint_t(a), loc) == towupper_l(wint_t(b), loc);
}

}  // namespace

std::string userIdEmail(std::string_view userId) {
  size_t open = userId.find('<');
  if (open != std::string_view::npos) {
    size_t close = userId.find('>', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(trimSpace(userId.substr(open + 1, close - open - 1)));
  }
  std::string_view name = trimSpace(userId);
  if (name.find('@') != std::string_view::npos) return std::string(name);
  return {};
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = decodeRune(a, i), rb = decodeRune(b, j);
    if (!sameFold(ra.rune, rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

bool hasEmail(const Key& key, std::string_view email) {
  for (const UserId& uid : key.userIds) {
    std::string found = userIdEmail(uid.text());
    if (!found.empty() && equalFold(found, email)) return true;
  }
  return false;
}

Time keyExpiry(const Key& key) {
  const UserId* uid = primaryIdentity(key);
  const Signature* self = uid ? uid->selfSignature() : nullptr;
  if (!self || self->keyExpiresAfter == 0) return Time();
  return Time::fromUnix(int64_t(key.primary.created) + self->keyExpiresAfter);
}

}  // namespace mervanto::openpgp
