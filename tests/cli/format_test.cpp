/*
 * Pins down the numbers and wording that the command line's formatting helpers give for
 * time-to-live values, fingerprints, sizes, counts and expiry times. Most checks are tables of
 * input and exact result, so a changed rounding rule fails on the row that shows it. The calls
 * share no state except the time zone, which the last test sets through the environment because
 * the printed clock time depends on it.
 */
#include "cli/format.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace mervanto {
namespace {

// Part hours round up: 90m is 1.5 hours and gives 2, 0.01d is 14.4 minutes and gives 1, and a
// single nanosecond past 1h gives 2. The number before d may use exponent or hex notation, so 1e1d
// is ten days, or 240 hours.
TEST(ParseTTLHours, ReadsDaysAndDurations) {
  struct Case {
    const char* in;
    int64_t hours;
  } cases[] = {
      {"24h", 24},
      {"3d", 72},
      {"3D", 72},
      {"1.5d", 36},
      {"90m", 2},
      {"1s", 1},
      {"0.01d", 1},
      {" 2h ", 2},
      {"1h30m", 2},
      {"+5h", 5},
      {".5h", 1},
      {"1e1d", 240},
      {"0x1p1d", 48},
      {"1h1ns", 2},
      {"1000000us", 1},
      {"60\xc2\xb5s", 1},
      {"2562047h", 2562047},  // the largest whole-hour span
  };
  for (const auto& c : cases) {
    auto r = parseTTLHours(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.hours) << c.in;
  }
}

// Two refusals are kept apart: text that can't be read is quoted back trimmed and in lower case,
// while a readable number of days that is zero, negative or out of range gets the "more than zero"
// wording. So 1e300d, still a finite double, lands in the second group and 1e400d in the first.
TEST(ParseTTLHours, RefusesWithTheCleanedText) {
  const std::string notPositive = "--ttl must be more than zero";
  struct Case {
    const char* in;
    std::string message;
  } cases[] = {
      {"0", notPositive},
      {"0d", notPositive},
      {"-2h", notPositive},
      {"-1d", notPositive},
      {"-0", notPositive},
      {"106752d", notPositive},  // past the 64-bit nanosecond range
      {"1e300d", notPositive},
      {"infd", notPositive},
      {"nand", notPositive},
      {"1e-400d", notPositive},  // too small to be told from zero
      {"d", "can't read --ttl \"d\"; try 24h or 3d"},
      {"1d12h", "can't read --ttl \"1d12h\"; try 24h or 3d"},
      {"12h1d", "can't read --ttl \"12h1d\"; try 24h or 3d"},
      {"5", "can't read --ttl \"5\"; try 24h or 3d"},
      {"00", "can't read --ttl \"00\"; try 24h or 3d"},
      {"   ", "can't read --ttl \"\"; try 24h or 3d"},
      {"", "can't read --ttl \"\"; try 24h or 3d"},
      {"2 H", "can't read --ttl \"2 h\"; try 24h or 3d"},  // quoted in lower case
      {"2 ÉH", "can't read --ttl \"2 éh\"; try 24h or 3d"},  // every letter, not only A-Z
      {"THREE DAYS", "can't read --ttl \"three days\"; try 24h or 3d"},
      {"3 d", "can't read --ttl \"3 d\"; try 24h or 3d"},
      {"1e400d", "can't read --ttl \"1e400d\"; try 24h or 3d"},  // past double range
      {"9999999999999h", "can't read --ttl \"9999999999999h\"; try 24h or 3d"},
      {"h", "can't read --ttl \"h\"; try 24h or 3d"},
      {".h", "can't read --ttl \".h\"; try 24h or 3d"},
      {"1w", "can't read --ttl \"1w\"; try 24h or 3d"},
  };
  for (const auto& c : cases) {
    auto r = parseTTLHours(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
  // Just below the limit is still a span.
  EXPECT_EQ(parseTTLHours("106751d").value(), 106751 * 24);
}

TEST(Format, GroupsFingerprintsSizesAndCounts) {
  // Letters come out in upper case, and a length that is no multiple of four leaves a short last
  // group without a trailing space.
  EXPECT_EQ(groupFingerprint("0123456789abcdef0123456789abcdef01234567"),
            "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567");
  EXPECT_EQ(groupFingerprint("abcdef"), "ABCD EF");
  EXPECT_EQ(groupFingerprint("abcd"), "ABCD");
  EXPECT_EQ(groupFingerprint(""), "");

  // The unit is picked before rounding, so 1048575 stays in KB and shows as 1024 KB. One decimal
  // is kept and a zero decimal dropped: 1075 / 1024 is about 1.05 and prints as 1 KB. Ties go to
  // the even digit, 1.25 to 1.2 and 1.75 to 1.8. GB is the largest unit.
  struct Case {
    int64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {-5, "-5 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1048576, "1 MB"},
      {5 * (int64_t{1} << 40), "5120 GB"},
      {1048575, "1024 KB"},
      {1280, "1.2 KB"},
      {1792, "1.8 KB"},
      {1126, "1.1 KB"},
      {1075, "1 KB"},
      {2 * 1048576 - 1, "2 MB"},
      {INT64_MAX, "8589934592 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(humanBytes(c.bytes), c.text) << c.bytes;

  EXPECT_EQ(plural(1, "download"), "1 download");
  EXPECT_EQ(plural(0, "download"), "0 downloads");
  EXPECT_EQ(plural(2, "file"), "2 files");
  EXPECT_EQ(plural(-1, "file"), "-1 files");
}

TEST(Format, WhenShowsLocalTimeAndWhatIsLeft) {
  test::ScopedEnv env;
  env.set("TZ", "UTC0");
  // Tue 5 Mar 2024, 09:00 UTC.
  const Time now = parseRFC3339("2024-03-05T09:00:00Z").value();
  // Under an hour the whole minutes plus one are shown, so 30 seconds read as 1m. From one hour
  // on, hours round to the nearest, and from 48 hours on days do, halves going up: 59h is 2d, 60h
  // is 3d. The unit follows the exact span, which is why 47h40m reads 48h and not 2d.
  struct Case {
    Duration ahead;
    const char* text;
  } cases[] = {
      {30 * kSecond, "Tue Mar 5 9:00 AM (in 1m)"},
      {59 * kMinute + 59 * kSecond, "Tue Mar 5 9:59 AM (in 60m)"},
      {kHour, "Tue Mar 5 10:00 AM (in 1h)"},
      {kHour + 29 * kMinute, "Tue Mar 5 10:29 AM (in 1h)"},
      {kHour + 30 * kMinute, "Tue Mar 5 10:30 AM (in 2h)"},
      {47 * kHour + 40 * kMinute, "Thu Mar 7 8:40 AM (in 48h)"},
      {48 * kHour, "Thu Mar 7 9:00 AM (in 2d)"},
      {59 * kHour, "Thu Mar 7 8:00 PM (in 2d)"},
      {60 * kHour, "Thu Mar 7 9:00 PM (in 3d)"},
      {0, "Tue Mar 5 9:00 AM (passed)"},
      {-kHour, "Tue Mar 5 8:00 AM (passed)"},
      {15 * kHour, "Wed Mar 6 12:00 AM (in 15h)"},  // midnight
      {3 * kHour, "Tue Mar 5 12:00 PM (in 3h)"},    // noon
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatWhen(now.add(c.ahead), now), c.text) << c.ahead;
  }
  // The absolute part is in the local zone, whatever zone the time carries.
  env.set("TZ", "EST5");
  // EST5 is five hours behind UTC, so 09:00 becomes 4:00 AM. Exactly 30 minutes ahead reads as 31m
  // by the same plus-one rule.
  EXPECT_EQ(formatWhen(now, now.add(-30 * kMinute)), "Tue Mar 5 4:00 AM (in 31m)");
}

}  // namespace
}  // namespace mervanto
