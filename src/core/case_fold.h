#pragma once
// Comparing text without regard to letter case (file names, emails), by Unicode simple case
// folding: each code point is mapped to one other code point (never to a
// longer sequence), so "K", "k" and the Kelvin sign are one letter, while "ß"
// and "ss" stay different. Windows compares file names much the same way.
#include <string_view>

namespace mervanto {

// The simple case folding of one code point (itself when it has none).
char32_t foldCase(char32_t c);

// Whether two UTF-8 texts are equal under simple case folding. Bytes that are
// not valid UTF-8 count as U+FFFD, one for each byte.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace mervanto
