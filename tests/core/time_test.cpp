/*
 * Checks the Time type: parsing and printing RFC 3339 text, arithmetic between instants,
 * conversion to local time, and rough durations in words. Parsing and printing are mostly tested
 * as a pair, with the Unix seconds as an independent check on the instant. The zone is part of a
 * Time's printed form but does not alter which instant it denotes.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace mervanto {
namespace {

// A default Time stands for the start of year 1, not for the Unix epoch, so fromUnix(0) is a real
// instant and must not count as zero.
TEST(Time, ZeroTimeIsYearOneUTC) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

// Digits past the ninth are cut, not rounded, and trailing zeros are dropped. The seconds column
// ignores the fraction and takes off the offset: 09:38:09+02:30 is 07:08:09 in UTC, hence the same
// 1709622489.
TEST(Time, RoundTripsKeepingZoneAndTrimmingFraction) {
  struct Case {
    const char* in;
    const char* out;
    int64_t unix;
  } cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", 1709622489},
      {"2024-03-05T07:08:09.5Z", "2024-03-05T07:08:09.5Z", 1709622489},
      {"2024-03-05T07:08:09.120000Z", "2024-03-05T07:08:09.12Z", 1709622489},
      {"2024-03-05T07:08:09.123456789Z", "2024-03-05T07:08:09.123456789Z", 1709622489},
      {"2024-03-05T07:08:09.1234567891Z", "2024-03-05T07:08:09.123456789Z", 1709622489},
      {"2024-03-05T07:08:09.000Z", "2024-03-05T07:08:09Z", 1709622489},
      {"2024-03-05T09:38:09+02:30", "2024-03-05T09:38:09+02:30", 1709622489},
      {"2024-03-05T02:08:09-05:00", "2024-03-05T02:08:09-05:00", 1709622489},
      {"2024-03-05T07:08:09+00:00", "2024-03-05T07:08:09Z", 1709622489},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->rfc3339(), c.out) << c.in;
    EXPECT_EQ(t->unixSeconds(), c.unix) << c.in;
  }
}

// Shape and ranges both count: 2023 has no 29 February, second 60 is refused, an offset needs its
// colon and an hour below 24, and nothing may stand before or after the time.
TEST(Time, RefusesMalformedText) {
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05T07:08:09", "2024-03-05 07:08:09Z", "2024-3-05T07:08:09Z",
        "2024-03-05t07:08:09Z", "2024-03-05T07:08:09z", "2024-13-05T07:08:09Z",
        "2023-02-29T07:08:09Z", "2024-03-05T24:00:00Z", "2024-03-05T07:60:09Z",
        "2024-03-05T07:08:60Z", "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09+0200",
        "2024-03-05T07:08:09+24:00", "2024-03-05T07:08:09Zjunk", "x2024-03-05T07:08:09Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Time, SpansAndCivilFields) {
  Time a = parseRFC3339("2024-03-05T07:08:09Z").value();
  Time b = parseRFC3339("2024-03-05T08:08:09.5+01:00").value();
  // b is 07:08:09.5 in UTC, so the two lie half a second apart although their clock hours differ
  // by one.
  EXPECT_EQ(b.sub(a), kSecond / 2);
  EXPECT_EQ(a.add(kHour).rfc3339(), "2024-03-05T08:08:09Z");
  // Stepping back must borrow from the seconds: 9 - 0.25 leaves 8.75.
  EXPECT_EQ(a.add(-kSecond / 4).rfc3339(), "2024-03-05T07:08:08.75Z");
  EXPECT_TRUE(a.before(b));
  // The gap is over 2000 years, while 64 bits of nanoseconds hold about 292.
  EXPECT_EQ(Time().sub(a), INT64_MIN);  // saturates instead of wrapping
  CivilTime c = b.civil();
  // civil() uses the value's own zone: the hour is 8 as written, not 7 as in UTC.
  EXPECT_EQ(c.hour, 8);
  EXPECT_EQ(c.weekday, 2);  // a Tuesday
}

TEST(Time, LocalZoneFollowsTZ) {
  test::ScopedEnv env;
  // TZ must be set before local() is called. The rule is spelled out, five hours behind UTC and
  // four from the second Sunday in March to the first in November, so the result depends on no
  // zone database.
  env.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
  Time winter = Time::fromUnix(1704067200).local();  // 2024-01-01T00:00:00Z
  Time summer = Time::fromUnix(1719792000).local();  // 2024-07-01T00:00:00Z
  EXPECT_EQ(winter.rfc3339(), "2023-12-31T19:00:00-05:00");
  EXPECT_EQ(summer.rfc3339(), "2024-06-30T20:00:00-04:00");
}

// A larger unit is used once there are two of it, and remainders are dropped: 7199/60 gives 119
// minutes, while 7200 gives 2 hours.
TEST(Time, RoughDurationUsesTheLargestUnitFromTwoOn) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  for (const Case& c : {Case{0, "0 seconds"}, Case{1, "1 second"}, Case{119, "119 seconds"},
                        Case{120, "2 minutes"}, Case{601, "10 minutes"}, Case{7199, "119 minutes"},
                        Case{7200, "2 hours"}, Case{172800, "2 days"}}) {
    EXPECT_EQ(roughDuration(c.seconds), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace mervanto
