#pragma once
// Rate limits by key (an email, a client address): at most `count` events
// per `window` for each key. Kept in memory: a restart forgets them, which
// costs an abuser nothing they could not get by waiting one window.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace mervanto::relay {

struct ThrottleRule {
  int64_t count = 0;
  std::chrono::seconds window{0};
};

class Throttle {
 public:
  explicit Throttle(ThrottleRule rule) : rule_(rule) {}

  // Records one event for key at now (Unix seconds). Nothing when it is
  // allowed; otherwise the seconds until it would be, and nothing is recorded.
  std::optional<int64_t> take(const std::string& key, int64_t now);

 private:
  void forgetOld(int64_t now);

  ThrottleRule rule_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> seen_;
  int64_t lastCleanup_ = 0;
};

// The limits on what anyone may ask without being signed in.
struct Throttles {
  explicit Throttles(const struct ThrottleLimits& limits);
  Throttle registerByEmail, registerByAddress, challengeByEmail, challengeByAddress;
};

}  // namespace mervanto::relay
