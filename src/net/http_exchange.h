#pragma once
// The rules of one exchange that do not depend on the HTTP library under the
// client (libcurl on Linux, WinHTTP on Windows), so both word their failures
// and judge their replies the same way.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http.h"

namespace mervanto {

// Equal without regard to ASCII letter case, as header names and tokens are.
bool asciiEqualFold(std::string_view a, std::string_view b);

// A header name or value without the blanks and line end around it.
std::string_view trimHeaderText(std::string_view s);

// A failure before any reply, naming the method the way Go does ("Post",
// "Get") and the URL quoted: Post "https://host/api/x": cause.
Error requestError(std::string_view method, const std::string& url, const Error& cause);

// The body length the final headers announce, -1 when they announce none (or
// the body is chunked).
int64_t announcedLength(const Reply& reply);

// Whether the final reply is a redirect the client refuses. A 307 or 308 to a
// one-pass body is handed back instead: following it was never possible.
bool refusesRedirect(const Request& req, const Reply& reply);

// "no data moved for 60 s": a body that stopped moving for the stall limit.
Error stallError(std::chrono::milliseconds limit);

// "server tried to redirect to <target>; not following it"
Error redirectRefusal(std::string_view target);

}  // namespace mervanto
