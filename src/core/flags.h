#pragma once
// A command-line option parser whose behaviour and messages reach the user:
// one or two leading dashes, "-name=value" or "-name value" (booleans take
// only the "=" form), integers with base prefixes, the later value wins, and
// parsing stops at the first non-option, at a lone "-" and after "--".
// It prints nothing: every problem comes back as an error with the message.
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mervanto {

// One declared option as help pages and completions show it.
struct FlagInfo {
  std::string name;
  bool takesValue;          // false for a boolean switch
  std::string valueName;    // "string" or "int"; empty for a switch
  std::string defaultText;  // the default as typed; empty when it is the zero value
  std::string usage;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares an option bound to the caller's variable, which receives the default.
  void stringVar(std::string& target, std::string name, std::string def, std::string usage);
  void boolVar(bool& target, std::string name, bool def, std::string usage);
  void int64Var(int64_t& target, std::string name, int64_t def, std::string usage);

  // Declares an option whose value the set keeps; the reference stays valid
  // as long as the set lives.
  std::string& string(std::string name, std::string def, std::string usage);
  bool& boolean(std::string name, bool def, std::string usage);
  int64_t& int64(std::string name, int64_t def, std::string usage);

  // Parses options from the front of args and returns the arguments after
  // them (the first non-option and everything that follows; "--" is dropped).
  Result<std::vector<std::string>> parse(std::span<const std::string> args);

  // Whether the option was given in any parse so far.
  bool isSet(std::string_view name) const;

  const std::string& name() const { return name_; }

  // The declared options in name order.
  std::vector<FlagInfo> describe() const;

  // Whether the last parse stopped at "-h" or "--help" (undeclared here).
  bool helpRequested() const { return helpRequested_; }

 private:
  enum class Kind { string, boolean, int64 };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;
  };
  void define(std::string name, Kind kind, void* target, std::string usage,
              std::string defaultText);
  Result<> set(const std::string& name, const Flag& flag, const std::string& value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<int64_t> ints_;
  bool helpRequested_ = false;
};

// Reads a whole number the way integer options do: optional sign, then
// decimal, "0x"/"0o"/"0b" prefixes (either case) or a leading "0" for octal,
// with "_" allowed between digits. The error is "parse error" or
// "value out of range".
Result<int64_t> parseInteger(std::string_view s);

// Reads "1", "t", "T", "true", "TRUE", "True" and the matching false forms.
Result<bool> parseBoolean(std::string_view s);

}  // namespace mervanto
