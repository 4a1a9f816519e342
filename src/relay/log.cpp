#include "relay/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "relay/api/refusal.h"

namespace mervanto::relay {
namespace {
std::atomic<bool> enabled{true};
std::mutex mu;
}  // namespace

void setLogging(bool on) { enabled = on; }

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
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
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = fmt::format("{}.{:03}Z {}\n", stamp, ms, escapeForLog(text));
  std::lock_guard lock(mu);
  (void)!::write(2, line.data(), line.size());
}

std::unexpected<Refusal> internal(const Error& e) {
  // A database that is down or restarting is an outage the client can wait
  // out; a load balancer may send the retry to another relay.
  if (e.find(ErrorKind::unavailable)) {
    logLine(fmt::format("unavailable: {}", e.message()));
    return std::unexpected(Refusal{503, "unavailable",
                                   "the relay cannot reach its records right now; try again shortly",
                                   kUnavailableRetrySeconds});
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
