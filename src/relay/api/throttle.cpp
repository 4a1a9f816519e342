/*
 * Limits events per key over a sliding window. take() leaves the decision to the shared storage
 * when there is one, and otherwise to a map of event times paired with a list that orders the keys
 * by last request. Map and list change together under mu_, which forgetOld() and forget() expect
 * their caller to hold.
 */
#include "relay/api/throttle.h"

#include <algorithm>

#include "relay/config.h"
#include "relay/store/storage.h"

namespace mervanto::relay {

Result<std::optional<int64_t>> Throttle::take(const std::string& key, int64_t now) {
  if (shared_) return shared_->takeThrottle(name_, key, rule_.count, rule_.window.count(), now);
  return takeInMemory(key, now);
}

size_t Throttle::keys() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::optional<int64_t> Throttle::takeInMemory(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  forgetOld(now);
  const int64_t window = rule_.window.count();
  auto found = seen_.find(key);
  if (found != seen_.end()) {
    auto& times = found->second.times;
    // An event exactly one window old no longer counts: with window 60 and now 100, 40 goes and 41
    // stays.
    auto live =
        std::find_if(times.begin(), times.end(), [&](int64_t t) { return t > now - window; });
    times.erase(times.begin(), live);
    if (static_cast<int64_t>(times.size()) >= rule_.count) {
      // A key that keeps asking is the last to be forgotten for room.
      byLatest_.splice(byLatest_.end(), byLatest_, found->second.place);
      // The oldest event frees the next slot: at 70, with window 60 and now 100, the wait is 30.
      return std::max<int64_t>(1, times.front() + window - now);
    }
  } else {
    if (rule_.count <= 0) return window;
    if (seen_.size() >= maxKeys_) forget(*byLatest_.front());
    found = seen_.try_emplace(key).first;
    // The list points at the map's own key, whose address survives rehashing.
    found->second.place = byLatest_.insert(byLatest_.end(), &found->first);
  }
  Seen& mine = found->second;
  mine.times.push_back(now);
  // A clock set back leaves the order as it was rather than reorder keys.
  mine.latest = std::max(mine.latest, now);
  byLatest_.splice(byLatest_.end(), byLatest_, mine.place);
  return std::nullopt;
}

void Throttle::forgetOld(int64_t now) {
  while (!byLatest_.empty()) {
    const std::string& key = *byLatest_.front();
    // Refused keys move back without a newer latest, so expired ones can wait behind a live key.
    if (seen_.at(key).latest > now - rule_.window.count()) return;
    forget(key);
  }
}

void Throttle::forget(const std::string& key) {
  // key may be the map's own string, so it is not used after this lookup.
  auto it = seen_.find(key);
  byLatest_.erase(it->second.place);
  seen_.erase(it);
}

Throttles::Throttles(const ThrottleLimits& l, Storage* shared)
    : registerByEmail("register-email", {l.registerPerEmail, std::chrono::hours(1)}, shared),
      registerByAddress("register-address", {l.registerPerAddress, std::chrono::hours(1)}, shared),
      challengeByEmail("challenge-email", {l.challengePerEmail, std::chrono::minutes(1)}, shared),
      challengeByAddress("challenge-address", {l.challengePerAddress, std::chrono::minutes(1)},
                         shared) {}

}  // namespace mervanto::relay
