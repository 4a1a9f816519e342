#pragma once
// Points in time with nanosecond precision that remember the zone offset they
// were read or made with, so a time read from a file is written back the same.
// The default value is the zero time: midnight UTC on 1 January of year 1.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto {

// A span of time in nanoseconds.
using Duration = int64_t;
inline constexpr Duration kSecond = 1'000'000'000;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// Calendar fields of a time in its own zone.
struct CivilTime {
  int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int hour;     // 0..23
  int minute;   // 0..59
  int second;   // 0..59
  int weekday;  // 0 = Sunday
};

class Time {
 public:
  Time() = default;  // the zero time

  static Time now();                                         // in the local zone
  static Time fromUnix(int64_t seconds, int32_t nanos = 0);  // in UTC

  bool isZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t unixSeconds() const;
  int32_t nanosecond() const { return nsec_; }
  int32_t offsetSeconds() const { return offset_; }  // east of UTC

  Time utc() const { return inZone(0); }
  Time local() const;  // in the process's zone (TZ honoured)
  Time inZone(int32_t offsetSeconds) const;

  CivilTime civil() const;

  // The span t - other, saturated to the Duration range.
  Duration sub(const Time& other) const;
  Time add(Duration d) const;

  // Same instant, whatever the zones.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool after(const Time& o) const { return o.before(*this); }

  // RFC 3339: the fraction only when not zero (trailing zeros dropped), the
  // zone as "Z" for a zero offset, else "+hh:mm" / "-hh:mm".
  std::string rfc3339() const;

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // zone offset, seconds east of UTC
};

// A span of whole seconds as people say it, rounded down to its largest
// unit: "1 second", "10 minutes", "3 hours", "2 days".
std::string roughDuration(int64_t seconds);

// Reads an RFC 3339 time: "2006-01-02T15:04:05" with an optional fraction of
// any length (digits past the ninth are dropped), then "Z" or "+hh:mm"/"-hh:mm".
Result<Time> parseRFC3339(std::string_view text);

}  // namespace mervanto
