#pragma once
// The offset from UTC of the process's local time zone (TZ honoured) at one
// moment, the system's way.
#include <cstdint>
#include <optional>

namespace mervanto {

// Seconds east of UTC at that moment; none when the system cannot tell.
std::optional<int32_t> localOffsetAt(int64_t unixSeconds);

}  // namespace mervanto
