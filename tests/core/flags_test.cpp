/*
 * Runs argument lists through a FlagSet and checks the bound variables, the leftover arguments and
 * the exact error texts. Most cases go through parseWith, which registers three options, parses,
 * and hands back either the filled Parsed or the parser's error. The tables are split by outcome:
 * one holds lists that must fail with a given message, the other lists that must succeed. Integer
 * syntax is tested directly on parseInteger, and the last test covers options whose storage the
 * set provides itself.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace mervanto {
namespace {

// A set shaped like a real command's: a string, a boolean and an integer.
struct Parsed {
  // These starting values differ from the defaults given at registration, so the row with no
  // arguments shows that registering an option writes its default: it expects "" and 0, not
  // "unset" and -1.
  std::string to = "unset";
  bool accept = false;
  int64_t downloads = -1;
  std::vector<std::string> rest;
};

Result<Parsed> parseWith(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("send");
  // The options are bound to the members of p, so they must be registered before parse runs and p
  // must stay alive until it returns.
  fs.stringVar(p.to, "to", "", "recipient");
  fs.boolVar(p.accept, "accept-key-change", false, "accept");
  fs.int64Var(p.downloads, "downloads", 0, "count");
  auto rest = fs.parse(args);
  if (!rest) return fail(rest.error());
  p.rest = *rest;
  return p;
}

// Messages name an option with a single dash however it was typed: both "--nope" and "-nope=1"
// report -nope. The offending value is quoted and escaped, so a tab shows as \t.
TEST(Flags, ReportsEachProblemWithItsMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"---to", "x"}, "bad flag syntax: ---to"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-h"}, "flag: help requested"},
      {{"--h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help=yes"}, "flag: help requested"},
      {{"--to"}, "flag needs an argument: -to"},
      {{"-downloads"}, "flag needs an argument: -downloads"},
      {{"--accept-key-change=yes"},
       "invalid boolean value \"yes\" for -accept-key-change: parse error"},
      {{"--accept-key-change="}, "invalid boolean value \"\" for -accept-key-change: parse error"},
      {{"--downloads", "two"}, "invalid value \"two\" for flag -downloads: parse error"},
      {{"--downloads=1.5"}, "invalid value \"1.5\" for flag -downloads: parse error"},
      {{"--downloads", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -downloads: value out of range"},
      {{"--downloads", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -downloads: value out of range"},
      {{"--downloads", "0x1_0000_0000_0000_0000"},
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -downloads: value out of range"},
      {{"--downloads", "tab\there"},
       "invalid value \"tab\\there\" for flag -downloads: parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseWith(c.args);
    // ASSERT leaves the test at the first list that parses, because the next line reads error(),
    // which needs a failed result.
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message) << c.args[0];
  }
}

// A prefix picks the number base: "0x1F" is 1*16+15 = 31, "017" and "0o17" are 1*8+7 = 15, and
// "0b101" is 5. The two 64-bit limits are accepted here, while one step beyond either is refused
// in the table above.
TEST(Flags, ReadsValuesAndStopsWhereOptionsEnd) {
  struct Case {
    std::vector<std::string> args;
    std::string to;
    bool accept;
    int64_t downloads;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, 0, {}},
      {{"-to", "a@b"}, "a@b", false, 0, {}},
      {{"--to=a@b", "--to", "c@d"}, "c@d", false, 0, {}},  // the later value wins
      {{"--to=", "file"}, "", false, 0, {"file"}},         // empty value after "="
      {{"--to", "-x"}, "-x", false, 0, {}},                // a value may begin with a dash
      {{"--to=x=y"}, "x=y", false, 0, {}},
      {{"--accept-key-change", "file"}, "", true, 0, {"file"}},  // a boolean takes no next arg
      {{"-accept-key-change=F"}, "", false, 0, {}},
      {{"--accept-key-change=True"}, "", true, 0, {}},
      {{"file", "--to", "x"}, "", false, 0, {"file", "--to", "x"}},  // stops at a non-option
      {{"-", "--to", "x"}, "", false, 0, {"-", "--to", "x"}},        // and at a lone dash
      {{"--", "--to", "x"}, "", false, 0, {"--to", "x"}},            // "--" is dropped
      {{"--downloads", "0x1F"}, "", false, 31, {}},
      {{"--downloads", "0X1f"}, "", false, 31, {}},
      {{"--downloads", "017"}, "", false, 15, {}},
      {{"--downloads", "0o17"}, "", false, 15, {}},
      {{"--downloads", "0b101"}, "", false, 5, {}},
      {{"--downloads", "-12"}, "", false, -12, {}},
      {{"--downloads", "+1_000"}, "", false, 1000, {}},
      {{"--downloads", "0"}, "", false, 0, {}},
      {{"--downloads", "9223372036854775807"}, "", false, INT64_MAX, {}},
      {{"--downloads", "-9223372036854775808"}, "", false, INT64_MIN, {}},
  };
  for (const auto& c : cases) {
    auto r = parseWith(c.args);
    // The row without arguments has no first element, so the label must not index into it.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    EXPECT_EQ(r->to, c.to) << label;
    EXPECT_EQ(r->accept, c.accept) << label;
    EXPECT_EQ(r->downloads, c.downloads) << label;
    EXPECT_EQ(r->rest, c.rest) << label;
  }
}

// A leading 0 selects octal, which is why "08" fails: 8 is no octal digit. Underscores must stand
// singly between digits or after a prefix, and neither spaces nor full-width digits count.
TEST(Flags, IntegerSyntaxErrors) {
  for (const char* bad :
       {"", "+", "-", "08", "0x", "0b2", "1__0", "_1", "1_", "0x_", "1 ", " 1", "0x1p3", "１"}) {
    auto r = parseInteger(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "parse error") << bad;
  }
  // "0x_1" puts the underscore right after the prefix, which is allowed.
  EXPECT_EQ(parseInteger("0x_1").value(), 1);
  // Overflow is found before a later bad character.
  EXPECT_EQ(parseInteger("99999999999999999999x").error().message(), "value out of range");
}

TEST(Flags, KnowsWhichOptionsWereGiven) {
  FlagSet fs("x");
  // string() and int64() return references to the values, which hold the defaults until parse
  // changes them. isSet tells whether the option was given, so "downloads" is unset although its
  // value is 1.
  auto& ttl = fs.string("ttl", "24h", "");
  auto& n = fs.int64("downloads", 1, "");
  EXPECT_EQ(ttl, "24h");
  EXPECT_EQ(n, 1);
  std::vector<std::string> args{"--ttl", "3d"};
  ASSERT_TRUE(fs.parse(args));
  EXPECT_EQ(ttl, "3d");
  EXPECT_TRUE(fs.isSet("ttl"));
  EXPECT_FALSE(fs.isSet("downloads"));
}

}  // namespace
}  // namespace mervanto
