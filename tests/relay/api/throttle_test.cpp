// The in-memory rate limit: a count per window for each key, memory bounded
// by forgetting the quietest key, and old keys dropped as time moves on.
#include "relay/api/throttle.h"

#include <gtest/gtest.h>

namespace mervanto::relay {
namespace {

std::optional<int64_t> take(Throttle& t, const std::string& key, int64_t now) {
  auto r = t.take(key, now);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

TEST(Throttle, CountsPerKeyWithinTheWindow) {
  Throttle t("test", {2, std::chrono::seconds(60)}, nullptr);
  EXPECT_EQ(take(t, "a", 1000), std::nullopt);
  EXPECT_EQ(take(t, "a", 1010), std::nullopt);
  EXPECT_EQ(take(t, "a", 1020), 40) << "the first event leaves the window at 1060";
  EXPECT_EQ(take(t, "b", 1020), std::nullopt) << "another key counts apart";
  EXPECT_EQ(take(t, "a", 1060), std::nullopt);
  EXPECT_EQ(take(t, "a", 1061), 9);
}

TEST(Throttle, KeepsAtMostItsKeysAndForgetsTheQuietestFirst) {
  Throttle t("test", {1, std::chrono::seconds(60)}, nullptr, 3);
  take(t, "a", 1000);
  take(t, "b", 1001);
  take(t, "c", 1002);
  // A key that is being refused is not quiet.
  EXPECT_EQ(take(t, "a", 1003), 57);
  take(t, "d", 1004);  // past the bound: b, the quietest, goes
  EXPECT_EQ(t.keys(), 3u);
  EXPECT_EQ(take(t, "b", 1005), std::nullopt) << "b was forgotten";
  EXPECT_EQ(take(t, "d", 1005), 59) << "the newest keys are kept";
}

TEST(Throttle, KeysWhoseEventsLeftTheWindowAreDropped) {
  Throttle t("test", {5, std::chrono::seconds(60)}, nullptr);
  for (int i = 0; i < 100; ++i) take(t, "key" + std::to_string(i), 1000 + i / 10);
  EXPECT_EQ(t.keys(), 100u);
  // Once the window has passed the first sixty, the next event drops them.
  take(t, "new", 1065);
  EXPECT_EQ(t.keys(), 41u);
  take(t, "newer", 2000);
  EXPECT_EQ(t.keys(), 1u);
}

}  // namespace
}  // namespace mervanto::relay
