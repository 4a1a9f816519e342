#include "support/scoped_env.h"

#include <stdlib.h>
#include <time.h>

namespace mervanto::test {
namespace {

void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();  // the C library caches the zone
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) { put(name, value); }

void ScopedEnv::set(const std::string& name, const std::string& value) { put(name, value); }

void ScopedEnv::unset(const std::string& name) { put(name, std::nullopt); }

void ScopedEnv::put(const std::string& name, const std::optional<std::string>& value) {
  if (!old_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  assign(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : old_) assign(name, value);
}

}  // namespace mervanto::test
