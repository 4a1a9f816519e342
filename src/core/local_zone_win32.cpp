#include <time.h>

#include "core/local_zone.h"

namespace mervanto {

std::optional<int32_t> localOffsetAt(int64_t unixSeconds) {
  _tzset();
  __time64_t secs = unixSeconds;
  tm parts{};
  if (_localtime64_s(&parts, &secs) != 0) return std::nullopt;
  // The local wall clock read back as if it were UTC is ahead of the moment
  // by the offset.
  __time64_t wall = _mkgmtime64(&parts);
  if (wall == -1) return std::nullopt;
  return static_cast<int32_t>(wall - secs);
}

}  // namespace mervanto
