/*
 * Reads command-line options into variables that belong to the caller or to the set. Options are
 * declared first, each tied to a variable that takes its default at once; parse then works from
 * the front of the arguments, looks up each name and has set convert and store the value. Parsing
 * stops at the first bad argument, and values stored before it stay.
 */
#include "core/flags.h"

#include <cassert>

#include "core/quote.h"

namespace mervanto {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or right after a base prefix.
bool underscoresWellPlaced(std::string_view s) {
  // Expects the number as typed, with sign and prefix. "1_000" and "0x_ff" pass; "_1", "1__0" and
  // "1_" don't.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    last = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      last = '0';
    } else if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  return last != '_';
}

}  // namespace

// The prefix picks the base: "0x1F" is 31, "0b101" is 5, "017" is 15, and "08" fails because 8 is
// no octal digit.
Result<int64_t> parseInteger(std::string_view s) {
  if (s.empty()) return fail(kParseError);
  const std::string_view whole = s;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(kParseError);

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls to the octal branch, where
    // "x" is refused as a digit; a plain "0" leaves no digits there and gives 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }

  // Digits are read left to right; an overflow is reported as soon as it
  // happens, a bad character as soon as it is met.
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters past the base get a value too, up to 35 for "z", and are refused by the check
      // against base below.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(kParseError);
    }
    if (d >= base) return fail(kParseError);
    // Tested before multiplying, since unsigned arithmetic would wrap round to a small number
    // without any sign of it.
    if (n > (UINT64_MAX - d) / base) return fail(kRangeError);
    n = n * base + d;
  }
  // The loop skipped underscores without looking at their places. The check needs the whole text,
  // because "0x_1" is allowed only on account of its prefix.
  if (underscores && !underscoresWellPlaced(whole)) return fail(kParseError);

  // The magnitude 2^63 fits only with a minus sign.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!negative && n >= kLimit) return fail(kRangeError);
  if (negative && n > kLimit) return fail(kRangeError);
  // INT64_MIN is returned directly because its magnitude has no positive int64_t to negate.
  if (negative) return n == kLimit ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<bool> parseBoolean(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return fail(kParseError);
}

// Only the address of target is kept, so the variable must outlive the parsing, and its type must
// match kind, which set relies on for its cast.
void FlagSet::define(std::string name, Kind kind, void* target, std::string usage,
                     std::string defaultText) {
  [[maybe_unused]] bool added =
      flags_.emplace(std::move(name), Flag{kind, target, std::move(usage), std::move(defaultText)})
          .second;
  assert(added && "option declared twice");
}

void FlagSet::stringVar(std::string& target, std::string name, std::string def, std::string usage) {
  target = std::move(def);
  // The default text is copied from target, as def has been moved from by now.
  define(std::move(name), Kind::string, &target, std::move(usage), target);
}

void FlagSet::boolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  define(std::move(name), Kind::boolean, &target, std::move(usage), def ? "true" : "");
}

void FlagSet::int64Var(int64_t& target, std::string name, int64_t def, std::string usage) {
  target = def;
  define(std::move(name), Kind::int64, &target, std::move(usage),
         def != 0 ? std::to_string(def) : "");
}

// flags_ keeps the address of the new element, so strings_ must not move its elements as more are
// added. The same goes for bools_ and ints_ below.
std::string& FlagSet::string(std::string name, std::string def, std::string usage) {
  std::string& v = strings_.emplace_back();
  stringVar(v, std::move(name), std::move(def), std::move(usage));
  return v;
}

bool& FlagSet::boolean(std::string name, bool def, std::string usage) {
  bool& v = bools_.emplace_back();
  boolVar(v, std::move(name), def, std::move(usage));
  return v;
}

int64_t& FlagSet::int64(std::string name, int64_t def, std::string usage) {
  int64_t& v = ints_.emplace_back();
  int64Var(v, std::move(name), def, std::move(usage));
  return v;
}

std::vector<FlagInfo> FlagSet::describe() const {
  std::vector<FlagInfo> out;
  for (const auto& [name, flag] : flags_) {
    // A boolean is described as taking no value, with an empty type name.
    bool value = flag.kind != Kind::boolean;
    out.push_back({name, value, flag.kind == Kind::string ? "string" : value ? "int" : "",
                   flag.defaultText, flag.usage});
  }
  return out;
}

// True once a value was stored from the arguments, even one equal to the default.
bool FlagSet::isSet(std::string_view name) const { return given_.contains(name); }

// The text is converted before anything is stored, so a bad value leaves both the target and
// given_ untouched.
Result<> FlagSet::set(const std::string& name, const Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::string:
      *static_cast<std::string*>(flag.target) = value;
      break;
    case Kind::boolean: {
      auto b = parseBoolean(value);
      if (!b) return fail("invalid boolean value {} for -{}: {}", quote(value), name, b.error());
      *static_cast<bool*>(flag.target) = *b;
      break;
    }
    case Kind::int64: {
      auto n = parseInteger(value);
      if (!n) return fail("invalid value {} for flag -{}: {}", quote(value), name, n.error());
      *static_cast<int64_t*>(flag.target) = *n;
      break;
    }
  }
  given_[name] = true;
  return {};
}

// Returns the arguments left after the options. The first non-option ends them, so anything after
// it is returned unread, even if it starts with a dash.
Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args) {
  helpRequested_ = false;
  while (!args.empty()) {
    const std::string& arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        args = args.subspan(1);
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: {}", arg);
    }
    args = args.subspan(1);

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "--name=a=b" gives the value "a=b". "--name=" gives an empty
    // value that still counts as given, so the next argument isn't taken.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    // Declared options are looked up first, so a program may define its own "help" or "h".
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        helpRequested_ = true;
        return fail("flag: help requested");
      }
      return fail("flag provided but not defined: -{}", name);
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::boolean) {
      // A boolean never takes the next argument as its value.
      if (auto r = set(name, flag, hasValue ? value : "true"); !r) return fail(r.error());
      // "-v=false" turns a boolean off, but "-v false" turns it on and leaves "false" as the first
      // non-option.
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" can pass a negative number.
    if (!hasValue && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -{}", name);
    if (auto r = set(name, flag, value); !r) return fail(r.error());
  }
  return std::vector<std::string>(args.begin(), args.end());
}

}  // namespace mervanto
