/*
 * Turns what users type into spans of time, and sizes, counts and times into text for people.
 * Durations are 64-bit nanosecond counts throughout. parseTTLHours reads a day count itself, since
 * parseDuration has no unit for days, and hands it any other text; it then applies one rule for
 * positive spans and rounding to both. The date functions convert to local time first and share
 * the month table and the 12-hour clock, and the one-argument formatWhen only adds the current
 * time.
 */
#include "cli/format.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cmath>

#include "core/case_fold.h"
#include "core/quote.h"
#include "core/text.h"

namespace mervanto {
namespace {

constexpr int64_t kDay = 24 * kHour;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// "µ" appears both as the micro sign (U+00B5) and the Greek letter (U+03BC).
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1000},         {"\xc2\xb5s", 1000},   {"\xce\xbcs", 1000},
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

// Reads leading decimal digits into x; overflow marks the value unusable.
// Returns the number of digits read.
size_t leadingInt(std::string_view s, uint64_t& x, bool& overflow) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Two checks, because either step can wrap: this one catches the multiplication, the next one
    // the addition. At x = 1844674407370955161 the product still fits, but a last digit of 6 or
    // more wraps.
    if (x > (UINT64_MAX / 10)) overflow = true;
    uint64_t next = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next < x * 10) overflow = true;
    x = next;
  }
  return i;
}

// Reads the digits of a fraction as a value and a scale (10^digits), keeping
// only as many digits as fit.
size_t leadingFraction(std::string_view s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool full = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that no longer fit are still counted, so the caller skips the whole run and does not
    // take the rest for a unit.
    if (full) continue;
    if (x > (uint64_t{1} << 63) / 10) {
      full = true;  // further digits cannot change the result
      continue;
    }
    uint64_t next = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > uint64_t{1} << 63) {
      full = true;
      continue;
    }
    x = next;
    // Grows only with a digit that was kept, so x / scale stays the fraction: "25" gives 25 and
    // 100.
    scale *= 10;
  }
  return i;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail("time: {} {}", why, quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too. Any other number needs a unit.
  if (s == "0") return 0;
  if (s.empty()) return bad("invalid duration");

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad("invalid duration");
    uint64_t whole = 0;
    bool overflow = false;
    size_t n = leadingInt(s, whole, overflow);
    if (overflow) return bad("invalid duration");
    bool hadWhole = n > 0;
    s.remove_prefix(n);

    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t m = leadingFraction(s, frac, scale);
      hadFrac = m > 0;
      s.remove_prefix(m);
    }
    // Digits on one side of the point are enough: "1.h" and ".5h" pass, ".h" does not.
    if (!hadWhole && !hadFrac) return bad("invalid duration");

    // A unit runs up to the next digit or point, so "1h30m" splits into "h" and "30m". A space or
    // sign between pieces becomes part of the name and is refused as unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return bad("missing unit in duration");
    std::string_view unitName = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (!unit) return fail("time: unknown unit {} in duration {}", quote(unitName), quote(text));
    s.remove_prefix(u);

    constexpr uint64_t kLimit = uint64_t{1} << 63;
    // Dividing first keeps the product below from wrapping. For "h" the largest whole count is
    // 2562047.
    if (whole > kLimit / unit->nanos) return bad("invalid duration");
    uint64_t piece = whole * unit->nanos;
    // For "1.5h", frac 5 and scale 10 add 5 * 360000000000 to the whole hour. What is left below a
    // nanosecond is dropped.
    if (frac > 0) {
      // The fraction is scaled in floating point, as a partial unit.
      piece += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (piece > kLimit) return bad("invalid duration");
    }
    total += piece;
    if (total > kLimit) return bad("invalid duration");
  }
  // The sum may reach 2^63, which fits only as a negative value.
  if (!negative && total > static_cast<uint64_t>(INT64_MAX)) return bad("invalid duration");
  if (negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return total == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(total);
  }
  return static_cast<int64_t>(total);
}

Result<int64_t> parseTTLHours(std::string_view text) {
  const std::string cleaned(trimSpace(lowerCase(text)));
  auto unreadable = [&] { return fail("can't read --ttl {}; try 24h or 3d", quote(cleaned)); };

  Duration span = 0;
  if (cleaned.ends_with('d')) {
    // A day count: one floating-point number before the "d".
    std::string number = cleaned.substr(0, cleaned.size() - 1);
    // strtod reads nothing from an empty string, which the end check below would accept as zero
    // days.
    if (number.empty() || trimSpace(number).size() != number.size()) return unreadable();
    char* end = nullptr;
    errno = 0;
    double days = std::strtod(number.c_str(), &end);
    // strtod stops at the first character it can't use, so "1h2d" is refused here.
    if (end != number.c_str() + number.size()) return unreadable();
    if (errno == ERANGE && std::isinf(days)) return unreadable();
    double nanos = days * static_cast<double>(kDay);
    // Spans past the 64-bit range, and infinities or NaN, are not positive.
    if (std::isfinite(nanos) && nanos < 9223372036854775808.0 && nanos >= -9223372036854775808.0) {
      span = static_cast<Duration>(nanos);
    } else {
      span = INT64_MIN;
    }
  } else {
    auto d = parseDuration(cleaned);
    if (!d) return unreadable();
    span = *d;
  }
  if (span <= 0) return fail("--ttl must be more than zero");
  // "90m" becomes 1 + 0.5 and rounds up to 2; a span under an hour gives 1.
  double hours = static_cast<double>(span / kHour) +
                 static_cast<double>(span % kHour) / static_cast<double>(kHour);
  return static_cast<int64_t>(std::ceil(hours));
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  static const char* const kNames[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(n);
  // Starts before "KB" because the first division yields kilobytes. n is at least 1024 here, so
  // the loop runs and the index is valid.
  int unit = -1;
  while (v >= 1024 && unit < 2) {
    v /= 1024;
    ++unit;
  }
  // fmt rounds the exact binary value, so an exact half goes to the even digit.
  std::string number = fmt::format("{:.1f}", v);
  // There is always one decimal, so only ".0" can go: "10.0" becomes "10".
  if (number.ends_with('0')) number.pop_back();
  if (number.ends_with('.')) number.pop_back();
  return number + " " + kNames[unit];
}

std::string formatWhen(const Time& t) { return formatWhen(t, Time::now()); }

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "3:04 PM"
std::string clockTime(const CivilTime& c) {
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{}:{:02d} {}", hour12, c.minute, c.hour < 12 ? "AM" : "PM");
}

}  // namespace

std::string formatDate(const Time& t) {
  CivilTime c = t.local().civil();
  // Months count from 1, the table from 0.
  return fmt::format("{} {}, {:04}", kMonths[c.month - 1], c.day, c.year);
}

std::string formatDateTime(const Time& t) {
  CivilTime c = t.local().civil();
  return fmt::format("{} {}, {:04} {}", kMonths[c.month - 1], c.day, c.year, clockTime(c));
}

std::string formatWhen(const Time& t, const Time& now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  CivilTime c = t.local().civil();
  std::string when =
      fmt::format("{} {} {} {}", kDays[c.weekday], kMonths[c.month - 1], c.day, clockTime(c));

  Duration span = t.sub(now);
  if (span <= 0) return when + " (passed)";
  if (span < kHour) {
    double minutes = static_cast<double>(span / kMinute) +
                     static_cast<double>(span % kMinute) / static_cast<double>(kMinute);
    // The added minute keeps the last seconds from showing as "0m": 30 seconds left reads "in 1m".
    return fmt::format("{} (in {}m)", when, static_cast<int64_t>(minutes) + 1);
  }
  double hours = static_cast<double>(span / kHour) +
                 static_cast<double>(span % kHour) / static_cast<double>(kHour);
  if (span < 48 * kHour) return fmt::format("{} (in {}h)", when, std::llround(hours));
  // Rounds to the nearest day, halves up: 60 hours reads "in 3d".
  return fmt::format("{} (in {}d)", when, std::llround(hours / 24));
}

std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

}  // namespace mervanto
