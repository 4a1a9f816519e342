#pragma once
// Rate limits by key (an email, a client address): at most `count` events
// per `window` for each key. A relay on its own keeps them in memory: a
// restart forgets them, which costs an abuser nothing they could not get by
// waiting one window. Relays that serve as one keep them in their shared
// database, so that spreading requests over them buys nothing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"

namespace mervanto::relay {

struct ThrottleRule {
  int64_t count = 0;
  std::chrono::seconds window{0};
};

class Storage;

class Throttle {
 public:
  // With shared, the events are kept in its database under name.
  Throttle(std::string name, ThrottleRule rule, Storage* shared)
      : name_(std::move(name)), rule_(rule), shared_(shared) {}

  // Records one event for key at now (Unix seconds). Nothing when it is
  // allowed; otherwise the seconds until it would be, and nothing is recorded.
  Result<std::optional<int64_t>> take(const std::string& key, int64_t now);

 private:
  std::optional<int64_t> takeInMemory(const std::string& key, int64_t now);
  void forgetOld(int64_t now);

  std::string name_;
  ThrottleRule rule_;
  Storage* shared_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> seen_;
  int64_t lastCleanup_ = 0;
};

// The limits on what anyone may ask without being signed in.
struct Throttles {
  Throttles(const struct ThrottleLimits& limits, Storage* shared);
  Throttle registerByEmail, registerByAddress, challengeByEmail, challengeByAddress;
};

}  // namespace mervanto::relay
