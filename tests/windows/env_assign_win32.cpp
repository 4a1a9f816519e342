#include <stdlib.h>
#include <time.h>

#include "support/env_assign.h"

namespace mervanto::test {

void assignEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable in the C runtime's environment.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  if (name == "TZ") ::_tzset();
}

}  // namespace mervanto::test
