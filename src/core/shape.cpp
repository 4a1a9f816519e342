/*
 * Tests text against fixed character classes. The four whole-text checks differ only in the
 * predicate they give exactRun, while nonSpaceRun measures a prefix by adding up the byte lengths
 * that nonSpaceChar reports.
 */
#include "core/shape.h"

#include <algorithm>

namespace mervanto {
namespace {

template <typename Pred>
bool exactRun(std::string_view s, std::size_t n, Pred inClass) {
  // The length is compared first, so text of the wrong size is never scanned; with n of 0, empty
  // text passes.
  return s.size() == n && std::all_of(s.begin(), s.end(), inClass);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes the character starting at s takes in the class, 0 when it
// is not in it.
std::size_t nonSpaceChar(std::string_view s) {
  // Needs a non-empty s, which the loop in nonSpaceRun ensures.
  auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) {
    return lead == '\t' || lead == '\n' || lead == '\f' || lead == '\r' || lead == ' ' ? 0 : 1;
  }
  std::size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
  // A sequence cut off by the end of the text is not counted. Only the lead and continuation
  // pattern is checked, so the overlong E0 80 80 still counts as three bytes.
  if (len == 0 || s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if (!isContinuation(static_cast<unsigned char>(s[i]))) return 0;
  return len;
}

}  // namespace

bool isLowerHex(std::string_view s, std::size_t n) {
  return exactRun(s, n, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

bool isUpperHex(std::string_view s, std::size_t n) {
  return exactRun(s, n, [](char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); });
}

bool isAlphanumeric(std::string_view s, std::size_t n) {
  return exactRun(
      s, n, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool isDigits(std::string_view s, std::size_t n) { return exactRun(s, n, isDigit); }

std::size_t nonSpaceRun(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t len = nonSpaceChar(s.substr(at));
    // Zero means no progress, so the loop has to stop here; "ab c" gives 2.
    if (len == 0) break;
    at += len;
  }
  return at;
}

}  // namespace mervanto
