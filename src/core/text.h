#pragma once
// Small text helpers with the exact rules the user-facing messages depend on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervanto {

// White space as Unicode defines it: ASCII \t \n \v \f \r and space, U+0085,
// U+00A0 and the space, line and paragraph separators.
bool isSpaceRune(char32_t r);

// Removes leading and trailing white space (isSpaceRune).
std::string_view trimSpace(std::string_view s);

// ASCII letter case only; other bytes are copied unchanged.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

// The whole of s as a decimal integer with an optional leading '-', as header
// values such as Content-Length carry them; none when anything else is there
// or the number does not fit.
std::optional<int64_t> headerInteger(std::string_view s);

}  // namespace mervanto
