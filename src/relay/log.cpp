#include "relay/log.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "core/json.h"
#include "relay/api/refusal.h"

namespace mervanto::relay {
namespace {
std::atomic<bool> enabled{true};
std::atomic<LogFormat> format{LogFormat::text};
std::mutex mu;

std::string timeStamp() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", stamp, ms);
}

void write(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mu);
  (void)!::write(2, line.data(), line.size());
}

// Invalid UTF-8 (a user agent can hold anything) becomes U+FFFD.
std::string jsonLine(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json requestJson(const RequestRecord& r) {
  Json j{{"client", r.client},
         {"method", r.method},
         {"path", r.path},
         {"status", r.status},
         {"duration_ms", std::round(r.milliseconds * 1000) / 1000},
         {"bytes_in", r.bytesIn},
         {"bytes_out", r.bytesOut},
         {"user_agent", r.userAgent}};
  if (!r.note.empty()) j["note"] = r.note;
  return j;
}

}  // namespace

void setLogging(bool on) { enabled = on; }
void setLogFormat(LogFormat f) { format = f; }

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A newline becomes \x0a. The backslash is escaped as well, so a literal \x0a in the text
    // stays distinct; bytes from 0x80 up pass, which keeps UTF-8 readable.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void logLine(std::string_view text) {
  if (!enabled) return;
  if (format == LogFormat::json) {
    Json j{{"time", timeStamp()}, {"message", text}};
    return write(jsonLine(j));
  }
  write(timeStamp() + " " + escapeForLog(text));
}

std::string requestLine(const RequestRecord& r, LogFormat f) {
  if (f == LogFormat::json) {
    std::string members = jsonLine(requestJson(r));
    return members.substr(1, members.size() - 2);
  }
  // A quote in the user agent must not end its field early.
  std::string agent;
  for (char c : escapeForLog(r.userAgent))
    agent += c == '"' ? std::string("\\x22") : std::string(1, c);
  // A request refused before its method or path was read still has every
  // field, so the line splits the same way.
  auto field = [](std::string_view v) { return v.empty() ? std::string("-") : escapeForLog(v); };
  std::string line =
      fmt::format("{} {} {} {} {:.1f}ms in={} out={} ua=\"{}\"", field(r.client), field(r.method),
                  field(r.path), r.status, r.milliseconds, r.bytesIn, r.bytesOut, agent);
  if (!r.note.empty()) line += fmt::format(" ({})", escapeForLog(r.note));
  return line;
}

void logRequest(const RequestRecord& r) {
  if (!enabled) return;
  if (format == LogFormat::json) {
    Json j{{"time", timeStamp()}};
    j.update(requestJson(r));
    return write(jsonLine(j));
  }
  write(timeStamp() + " " + requestLine(r, LogFormat::text));
}

Refusal relayFull() {
  return Refusal{507, "relay_full", "the relay is out of space for new files; try again later"};
}

std::unexpected<Refusal> internal(const Error& e) {
  // A database that is down or restarting is an outage the client can wait
  // out; a load balancer may send the retry to another relay.
  if (e.find(ErrorKind::unavailable)) {
    logLine(fmt::format("unavailable: {}", e.message()));
    return std::unexpected(Refusal{
        503, "unavailable", "the relay cannot reach its records right now; try again shortly",
        kUnavailableRetrySeconds});
  }
  // A disk that filled up is the same news to the client as one that is
  // below the reserve: no room for new files now.
  if (e.find(ErrorKind::noSpace)) {
    logLine(fmt::format("out of space: {}", e.message()));
    return std::unexpected(relayFull());
  }
  logLine(fmt::format("internal error: {}", e.message()));
  return refuse(500, "internal", "the relay hit an internal problem; try again later");
}

std::unexpected<Refusal> blobFailure(const Error& e) {
  if (!e.find(ErrorKind::unavailable)) return internal(e);
  logLine(fmt::format("unavailable: {}", e.message()));
  return std::unexpected(Refusal{503, "unavailable",
                                 "the relay cannot reach its file storage right now; try again "
                                 "shortly",
                                 kUnavailableRetrySeconds});
}

}  // namespace mervanto::relay
