#include "relay/throttle.h"

#include "relay/config.h"

namespace mervanto::relay {
namespace {
// Past this many keys, keys with nothing inside the window are dropped, so a
// flood of addresses cannot grow the map without end.
constexpr size_t kCleanupAbove = 10000;
}  // namespace

std::optional<int64_t> Throttle::take(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  if (seen_.size() > kCleanupAbove && now != lastCleanup_) forgetOld(now);
  auto& times = seen_[key];
  const int64_t window = rule_.window.count();
  while (!times.empty() && times.front() <= now - window) times.pop_front();
  if (static_cast<int64_t>(times.size()) >= rule_.count) {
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

Throttles::Throttles(const ThrottleLimits& l)
    : registerByEmail({l.registerPerEmail, std::chrono::hours(1)}),
      registerByAddress({l.registerPerAddress, std::chrono::hours(1)}),
      challengeByEmail({l.challengePerEmail, std::chrono::minutes(1)}),
      challengeByAddress({l.challengePerAddress, std::chrono::minutes(1)}) {}

}  // namespace mervanto::relay
