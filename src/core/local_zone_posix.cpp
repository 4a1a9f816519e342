/*
 * Rereads TZ on each call, then returns the offset in force at that moment, daylight saving
 * included.
 */
#include <time.h>

#include "core/local_zone.h"

namespace mervanto {

std::optional<int32_t> localOffsetAt(int64_t unixSeconds) {
  tzset();
  time_t secs = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (!localtime_r(&secs, &parts)) return std::nullopt;
  return static_cast<int32_t>(parts.tm_gmtoff);
}

}  // namespace mervanto
