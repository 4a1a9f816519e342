#pragma once
// UTF-8 decoding with the strict rules the quoting and JSON writing rely on:
// overlong forms, surrogates and code points past U+10FFFF are invalid, and an
// invalid sequence consumes exactly one byte so each bad byte is reported once.
#include <cstddef>
#include <string>
#include <string_view>

namespace mervanto {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError when invalid
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only at the end
  bool valid;
};

// Decodes the rune that starts at s[pos].
DecodedRune decodeRune(std::string_view s, size_t pos);

// True when every byte of s belongs to a valid UTF-8 sequence.
bool validUtf8(std::string_view s);

// Appends the UTF-8 form of r (which must be a valid scalar value).
void appendRune(std::string& out, char32_t r);

}  // namespace mervanto
