/*
 * Rewrites text as printable escapes, decoding it one character at a time. quote adds the
 * surrounding quotes and escapes whatever isPrintRune rejects, while escapeControls replaces only
 * control characters and invalid bytes. The latter leaves backslashes alone, so its output cannot
 * be turned back into the input with certainty.
 */
#include "core/quote.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"

namespace mervanto {
namespace {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Format characters (general category Cf) that are not printable.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  // Answers for printable ASCII at once, which also keeps the plain space away from the
  // isSpaceRune test below.
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;       // C1 controls
  if (isSpaceRune(r)) return false;              // non-ASCII spaces and separators
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // planes 15 and 16: private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  // The mask drops the lowest bit and the plane number, so this catches the last two code points
  // of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& g : kFormat) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      // Written from the raw byte. Valid characters use \x only below 0x80, so \x80 and above in
      // the result always marks an invalid byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += d.size;
    char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
    } else if (r < ' ' || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r >= 0x80 && r < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      // Copies the original bytes, which is why i moves on only after this.
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace mervanto
