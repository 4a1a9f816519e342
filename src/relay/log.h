#pragma once
// The relay's log on standard error: one line per request and a few lines
// about starting, stopping and internal failures. Never a token, a code, a
// signature or a request body.
#include <string_view>

namespace mervanto::relay {

void logLine(std::string_view text);
// Turns the log off (tests that start many relays in one process).
void setLogging(bool on);

}  // namespace mervanto::relay
