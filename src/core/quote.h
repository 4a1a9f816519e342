#pragma once
// Quoting for the %q placeholder of messages: a double-quoted literal in which
// quotes, backslashes, control characters, invalid UTF-8 and characters that
// do not print are escaped (\n, \t, \xff, \u00a0, \U000f0000 ...).
#include <string>
#include <string_view>

namespace mervanto {

std::string quote(std::string_view s);

// Text from elsewhere (a server's reply) made safe to print: C0 controls
// (line breaks and tabs included), DEL and C1 controls become \xNN or \uNNNN
// escapes, as do bytes that are not valid UTF-8 (a lone 0x9b is a control
// sequence to some terminals), so the text cannot move the cursor, change
// colours or retitle the window. Everything else is kept as it is.
std::string escapeControls(std::string_view s);

// Whether a character shows as a visible glyph (or is the ASCII space).
// Unassigned code points count as printable; every other category that does
// not print (controls, format characters, separators other than the ASCII
// space, private use, noncharacters) does not.
bool isPrintRune(char32_t r);

}  // namespace mervanto
