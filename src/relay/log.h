#pragma once
// The relay's log on standard error: one line per request and a few lines
// about starting, stopping and internal failures. Never a token, a code, a
// signature or a request body.
#include <string>
#include <string_view>

namespace mervanto::relay {

// Writes one line; control characters in text (a line break or an escape
// sequence smuggled in through a request path) are written as \xNN, so no
// line can be forged and no terminal driven.
void logLine(std::string_view text);
// The text as logLine writes it.
std::string escapeForLog(std::string_view text);
// Turns the log off (tests that start many relays in one process).
void setLogging(bool on);

}  // namespace mervanto::relay
