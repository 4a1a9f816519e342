#include <stdlib.h>
#include <time.h>

#include "support/env_assign.h"

namespace mervanto::test {

void assignEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();  // the C library caches the zone
}

}  // namespace mervanto::test
