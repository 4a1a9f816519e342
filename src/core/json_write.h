#pragma once
// Writing JSON text the way the state files and request bodies need it:
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c-style escapes, control
// characters escaped, each invalid UTF-8 byte written as \ufffd, integers in
// decimal and other numbers in their shortest exact form.
#include <string>

#include "core/json.h"

namespace mervanto {

// Indented form: two spaces per level, one member per line, `"key": value`,
// members in the order the value holds them, "{}" and "[]" when empty. No
// line break after the last brace.
std::string writeJsonIndented(const Json& value);

// Compact form with the members of every object sorted by key (byte order).
std::string writeJsonCompactSorted(const Json& value);

// A JSON string literal of s with the escapes above.
std::string jsonString(std::string_view s);

}  // namespace mervanto
