#pragma once
// Sets or unsets one environment variable for the life of the object and puts
// back what was there before.
#include <optional>
#include <string>

namespace mervanto::test {

class ScopedEnv {
 public:
  // Sets name to value, or unsets it when value is nothing.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mervanto::test
