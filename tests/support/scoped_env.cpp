/*
 * Changes environment variables through assignEnv and, on destruction, restores them from the
 * values recorded in old_.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include "support/env_assign.h"

namespace mervanto::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) { put(name, value); }

void ScopedEnv::set(const std::string& name, const std::string& value) { put(name, value); }

void ScopedEnv::unset(const std::string& name) { put(name, std::nullopt); }

void ScopedEnv::put(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change records: when A goes from 1 to 2 to 3, old_ still holds 1.
  if (!old_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  assignEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : old_) assignEnv(name, value);
}

}  // namespace mervanto::test
