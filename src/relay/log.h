#pragma once
// The relay's log on standard error: one line per request and a few lines
// about starting, stopping and internal failures. Never a token, a code, a
// signature or a request body. As text for people and the journal, or one
// JSON object per line for log shippers.
#include <cstdint>
#include <string>
#include <string_view>

namespace mervanto::relay {

enum class LogFormat { text, json };
void setLogFormat(LogFormat format);

// Writes one line; control characters in text (a line break or an escape
// sequence smuggled in through a request path) are written as \xNN, so no
// line can be forged and no terminal driven. In JSON it is the "message".
void logLine(std::string_view text);
// The text as logLine writes it.
std::string escapeForLog(std::string_view text);
// Turns the log off (tests that start many relays in one process).
void setLogging(bool on);

// One request as the edge answered it. The bytes are those of this request
// and its reply on the wire (after TLS), heads included.
struct RequestRecord {
  std::string_view client, method, path;
  int status = 0;
  double milliseconds = 0;
  int64_t bytesIn = 0, bytesOut = 0;
  std::string_view userAgent;
  std::string_view note;  // why it ended early ("cut off"), or empty
};
void logRequest(const RequestRecord& r);
// What logRequest writes after the time: in text, "CLIENT METHOD PATH
// STATUS 1.2ms in=N out=N ua="..."" with the user agent quoted and escaped
// (and "-" for a field that was never read);
// in JSON, the members of the object besides "time".
std::string requestLine(const RequestRecord& r, LogFormat format);

}  // namespace mervanto::relay
