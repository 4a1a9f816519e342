/*
 * Keeps the times of recent events for each key and refuses a new one while the window is full.
 * take() uses the shared storage when there is one, otherwise the map in memory, which mu_ guards.
 */
#include "relay/api/throttle.h"

#include "relay/config.h"
#include "relay/store/storage.h"

namespace mervanto::relay {
namespace {
// Past this many keys, keys with nothing inside the window are dropped, so a
// flood of addresses cannot grow the map without end.
constexpr size_t kCleanupAbove = 10000;
}  // namespace

Result<std::optional<int64_t>> Throttle::take(const std::string& key, int64_t now) {
  if (shared_) return shared_->takeThrottle(name_, key, rule_.count, rule_.window.count(), now);
  return takeInMemory(key, now);
}

std::optional<int64_t> Throttle::takeInMemory(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  // The scan covers the whole map under the lock, so it runs at most once for the same second.
  if (seen_.size() > kCleanupAbove && now != lastCleanup_) forgetOld(now);
  auto& times = seen_[key];
  const int64_t window = rule_.window.count();
  while (!times.empty() && times.front() <= now - window) times.pop_front();
  if (static_cast<int64_t>(times.size()) >= rule_.count) {
    // The oldest event frees the next place: with a count of 2, a window of 60 and events at 100
    // and 130, a call at 150 waits 100 + 60 - 150 = 10 seconds.
    return std::max<int64_t>(1, times.front() + window - now);
  }
  times.push_back(now);
  return std::nullopt;
}

void Throttle::forgetOld(int64_t now) {
  lastCleanup_ = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.empty() || it->second.back() <= now - rule_.window.count()) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

Throttles::Throttles(const ThrottleLimits& l, Storage* shared)
    : registerByEmail("register-email", {l.registerPerEmail, std::chrono::hours(1)}, shared),
      registerByAddress("register-address", {l.registerPerAddress, std::chrono::hours(1)}, shared),
      challengeByEmail("challenge-email", {l.challengePerEmail, std::chrono::minutes(1)}, shared),
      challengeByAddress("challenge-address", {l.challengePerAddress, std::chrono::minutes(1)},
                         shared) {}

}  // namespace mervanto::relay
