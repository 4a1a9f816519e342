#pragma once
// Sets or unsets environment variables for the life of the object and puts
// back what was there before.
#include <map>
#include <optional>
#include <string>

namespace mervanto::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets name to value, or unsets it when value is nothing.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Further changes, all undone together.
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void put(const std::string& name, const std::optional<std::string>& value);
  std::map<std::string, std::optional<std::string>> old_;
};

}  // namespace mervanto::test
