/*
 * Text is trimmed rune by rune with decodeRune and isSpaceRune from either end, while case mapping
 * and integer reading work on single bytes. The functions share no state, and the case mappers
 * build new strings whereas trimming returns a view into its argument.
 */
#include "core/text.h"

#include <charconv>

#include "core/utf8.h"

namespace mervanto {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = decodeRune(s, start);
    // An undecodable byte counts as text, so trimming stops there and keeps it.
    if (!d.valid || !isSpaceRune(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune (at most four bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    // The view is cut at end so that the decode cannot reach into space already removed. The size
    // check makes the rune fill exactly the bytes stepped over: for U+3000, stored as E3 80 80,
    // begin lands three bytes back and d.size is 3.
    DecodedRune d = decodeRune(s.substr(0, end), begin);
    if (!d.valid || d.size != end - begin || !isSpaceRune(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<int64_t> headerInteger(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops quietly at the first byte it cannot use, so "12x" parses as 12 and only the
  // end check rejects it.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace mervanto
