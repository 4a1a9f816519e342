/*
 * Times are kept as whole seconds since year 1 plus a nanosecond part, and the zone offset affects
 * only how they are shown. fromUnix brings its input into that form, and now and parseRFC3339 both
 * go through it. civil splits the shifted seconds into calendar fields, which rfc3339 then prints.
 * sub and add work on the instant alone, so zones play no part in the arithmetic.
 */
#include "core/time.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>

#include "core/local_zone.h"
#include "core/quote.h"

namespace mervanto {
namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  using namespace std::chrono;
  return sys_days{year{static_cast<int>(y)} / month{static_cast<unsigned>(m)} /
                  day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

// Division that rounds toward minus infinity, where plain / rounds toward zero. One second before
// 1970 has to fall on day -1: -1 / 86400 is 0, and the correction for differing signs with a
// remainder makes it -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n digits at pos. When the text is too short or holds anything else, it returns
// false and leaves out untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // Nanos may be negative or more than a second. Whole seconds move over first, then a negative
  // remainder borrows one: fromUnix(0, -1) becomes second -1 with 999999999 ns, which keeps nsec_
  // in its range.
  seconds += nanos / kSecond;
  nanos %= kSecond;
  if (nanos < 0) {
    nanos += kSecond;
    --seconds;
  }
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = nanos;
  return t;
}

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)).local();
}

int64_t Time::unixSeconds() const { return sec_ - kUnixToInternal; }

// Changes only the offset, so the result still compares equal to the original.
Time Time::inZone(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::local() const {
  std::optional<int32_t> offset = localOffsetAt(unixSeconds());
  // When no local offset can be found for this instant, the time is given in UTC instead.
  return offset ? inZone(*offset) : utc();
}

CivilTime Time::civil() const {
  using namespace std::chrono;
  // Shifting by the offset first makes the plain day arithmetic below yield local fields. Because
  // days is rounded down, rest stays within 0..86399 even before 1970: wall = -1 gives day -1 and
  // rest 86399, which is 23:59:59 on 31 December 1969.
  int64_t wall = unixSeconds() + offset_;
  int64_t days = floorDiv(wall, kSecondsPerDay);
  int64_t rest = wall - days * kSecondsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  CivilTime c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.weekday = static_cast<int>(weekday{sys_days{std::chrono::days{days}}}.c_encoding());
  return c;
}

Duration Time::sub(const Time& other) const {
  // Whole seconds first, so distant times saturate instead of overflowing.
  __int128 ns = static_cast<__int128>(sec_ - other.sec_) * kSecond + (nsec_ - other.nsec_);
  // The Duration range spans about 292 years either way; longer gaps are clamped to its ends.
  if (ns > INT64_MAX) return INT64_MAX;
  if (ns < INT64_MIN) return INT64_MIN;
  return static_cast<Duration>(ns);
}

Time Time::add(Duration d) const {
  Time t = *this;
  int64_t secs = d / kSecond;
  // Both parts are under one second in size, so a single carry or borrow is enough. Adding -500 ms
  // to a time at 200 ms gives -300 ms, which becomes 700 ms of the second before.
  int64_t nanos = nsec_ + d % kSecond;
  if (nanos >= kSecond) {
    ++secs;
    nanos -= kSecond;
  } else if (nanos < 0) {
    --secs;
    nanos += kSecond;
  }
  t.sec_ += secs;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

std::string Time::rfc3339() const {
  CivilTime c = civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
    // prints as "005000000" and is trimmed to "005". The nonzero check above guarantees a digit is
    // left.
    std::string frac = fmt::format("{:09d}", nsec_);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because the hours alone would lose it: -1800 seconds has zero
    // hours and must print as "-00:30".
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail("parsing time {} as RFC 3339: {}", quote(s), why);
  };
  int y, mo, d, h, mi, se;
  // Each size test comes before the index it guards, so short text fails here without being read
  // past its end.
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, d) || s.size() < 11 || s[10] != 'T' || !digits(s, 11, 2, h) ||
      s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, mi) || s.size() < 17 || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return bad("bad date or time");
  }
  if (mo < 1 || mo > 12) return bad("month out of range");
  using namespace std::chrono;
  // The calendar check knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does
  // not.
  if (!year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}
           .ok()) {
    return bad("day out of range");
  }
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  // A leap second written as 60 is refused.
  if (se > 59) return bad("second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns and each later one a tenth of that, so ".25" gives
      // 200000000 + 50000000. After nine digits scale is 0 and the rest are only skipped.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad("bad fraction of a second");
  }

  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != s.size()) return bad("extra text after the time");

  // The fields are wall-clock time in the written zone, so the offset is subtracted to get the
  // instant: 12:00+02:00 is 10:00 UTC. inZone then restores the offset for display.
  int64_t wall = daysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + se;
  return Time::fromUnix(wall - offset, nanos).inZone(offset);
}

std::string roughDuration(int64_t seconds) {
  struct Unit {
    int64_t seconds;
    const char* name;
  };
  // A unit is used from two of it on, so "90 seconds" is not cut to "1 minute".
  static constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}};
  for (const Unit& u : kUnits) {
    // With the threshold at two units, 7199 seconds is "119 minutes" and 7200 is "2 hours", and
    // the plural "s" is right every time.
    if (seconds >= 2 * u.seconds) return fmt::format("{} {}s", seconds / u.seconds, u.name);
  }
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace mervanto
