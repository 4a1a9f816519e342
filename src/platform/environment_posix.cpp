/*
 * Reads variables through getenv, passing their bytes on unconverted.
 */
#include <stdlib.h>

#include "platform/environment.h"

namespace mervanto {

std::optional<std::string> environmentValue(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  // Copied, since a later setenv may invalidate v.
  return std::string(v);
}

}  // namespace mervanto
