#pragma once
// Rate limits by key (an email, a client's clientKey()): at most `count` events
// per `window` for each key. A relay on its own keeps them in memory: a
// restart forgets them, which costs an abuser nothing they could not get by
// waiting one window. Relays that serve as one keep them in their shared
// database, so that spreading requests over them buys nothing.
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace mervanto::relay {

struct ThrottleRule {
  int64_t count = 0;
  std::chrono::seconds window{0};
};

class Storage;

class Throttle {
 public:
  // How many keys a relay on its own keeps at most; past that, the key that
  // has been quiet longest is forgotten, so a flood of addresses or emails
  // costs bounded memory.
  static constexpr size_t kMaxKeys = 50000;

  // With shared, the events are kept in its database under name.
  Throttle(std::string name, ThrottleRule rule, Storage* shared, size_t maxKeys = kMaxKeys)
      : name_(std::move(name)), rule_(rule), shared_(shared), maxKeys_(maxKeys) {}

  // Records one event for key at now (Unix seconds). Nothing when it is
  // allowed; otherwise the seconds until it would be, and nothing is recorded.
  Result<std::optional<int64_t>> take(const std::string& key, int64_t now);

  // The keys kept in memory now.
  size_t keys();

 private:
  // A key's events inside the window, oldest first, the latest of them, and
  // its place in the order of keys by when they last asked.
  struct Seen {
    std::vector<int64_t> times;
    int64_t latest = 0;
    std::list<const std::string*>::iterator place;
  };

  std::optional<int64_t> takeInMemory(const std::string& key, int64_t now);
  // Drops the keys whose latest event has left the window, from the quietest
  // on: each key is dropped once, so the cost is spread over the events
  // instead of a scan of every key.
  void forgetOld(int64_t now);
  void forget(const std::string& key);

  std::string name_;
  ThrottleRule rule_;
  Storage* shared_;
  size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
  std::list<const std::string*> byLatest_;  // the quietest key first
};

// The limits on what anyone may ask without being signed in.
struct Throttles {
  Throttles(const struct ThrottleLimits& limits, Storage* shared);
  Throttle registerByEmail, registerByAddress, challengeByEmail, challengeByAddress;
};

}  // namespace mervanto::relay
