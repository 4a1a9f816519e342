#pragma once
// Setting one environment variable of the test process, the system's way.
#include <optional>
#include <string>

namespace mervanto::test {

// Sets name to value, or removes it when value is nothing. A change of TZ
// also resets the C library's cached time zone.
void assignEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace mervanto::test
