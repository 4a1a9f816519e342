#pragma once
// Letter case of Unicode text. Lower-casing (emails, typed units) maps each
// code point by its simple lower-case mapping, so "É" becomes "é" as "E"
// becomes "e". Comparing text without regard to letter case (file names,
// emails) uses Unicode simple case folding: each code point is mapped to one other code point (never to a
// longer sequence), so "K", "k" and the Kelvin sign are one letter, while "ß"
// and "ss" stay different. Windows compares file names much the same way.
#include <string>
#include <string_view>

namespace mervanto {

// The simple lower-case mapping of one code point (itself when it has none).
char32_t lowerRune(char32_t c);

// The text with every code point lower-cased by lowerRune. Bytes that are not
// valid UTF-8 become U+FFFD, one for each byte, so the result is always valid.
std::string lowerCase(std::string_view s);

// The simple case folding of one code point (itself when it has none).
char32_t foldCase(char32_t c);

// Whether two UTF-8 texts are equal under simple case folding. Bytes that are
// not valid UTF-8 count as U+FFFD, one for each byte.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace mervanto
