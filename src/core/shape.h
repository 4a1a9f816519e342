#pragma once
// Whole-text tests for the few fixed shapes the program checks outside input
// against: identifiers, nonces, fingerprints and the fields of a transition
// statement. Each is a run of one character class, so a loop says it exactly,
// anchored at both ends, with no regular-expression engine to ship on every
// platform.
#include <cstddef>
#include <string_view>

namespace mervanto {

// Exactly n characters, each 0-9 or a-f.
bool isLowerHex(std::string_view s, std::size_t n);
// Exactly n characters, each 0-9 or A-F.
bool isUpperHex(std::string_view s, std::size_t n);
// Exactly n characters, each an ASCII letter or digit.
bool isAlphanumeric(std::string_view s, std::size_t n);
// Exactly n characters, each 0-9.
bool isDigits(std::string_view s, std::size_t n);

// The length of the run of "non-space" characters that starts s, as the
// classic regular-expression class \S reads UTF-8: any ASCII byte but tab,
// line feed, form feed, carriage return and space, and any sequence of a
// UTF-8 lead byte (C2-F4) and its continuation bytes. Stray continuation
// bytes, C0, C1 and F5-FF end the run; vertical tab does not.
std::size_t nonSpaceRun(std::string_view s);

}  // namespace mervanto
