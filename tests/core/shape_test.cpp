#include "core/shape.h"

#include <gtest/gtest.h>

#include <string>

namespace mervanto {
namespace {

TEST(Shape, FixedLengthRunsOfOneClass) {
  struct Case {
    bool (*test)(std::string_view, std::size_t);
    std::string text;
    std::size_t n;
    bool want;
  };
  const Case cases[] = {
      {isLowerHex, "0123456789abcdef", 16, true},
      {isLowerHex, "0123456789abcdeF", 16, false},
      {isLowerHex, "0123456789abcdeg", 16, false},
      {isLowerHex, "0123456789abcdef", 15, false},
      {isLowerHex, "0123456789abcdef\n", 16, false},  // no line end slips through an anchor
      {isLowerHex, "", 0, true},
      {isUpperHex, "0123456789ABCDEF", 16, true},
      {isUpperHex, "0123456789ABCDEf", 16, false},
      {isAlphanumeric, "AZaz09", 6, true},
      {isAlphanumeric, "AZaz0-", 6, false},
      {isAlphanumeric, "AZaz0\xc3\xa9", 6, false},  // letters beyond ASCII are not
      {isDigits, "2025", 4, true},
      {isDigits, "2O25", 4, false},
      {isDigits, "\xd9\xa1\xd9\xa2", 4, false},  // Arabic-Indic digits are not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.test(c.text, c.n), c.want) << c.text << " n=" << c.n;
  }
}

// The class of "\S" over UTF-8 bytes: each row was checked against the
// regular-expression engine the program used before, byte for byte.
TEST(Shape, NonSpaceRunReadsUtf8LikeTheRegexClass) {
  struct Case {
    std::string text;
    std::size_t run;
  };
  const Case cases[] = {
      {"bob@example.org", 15},
      {"a b", 1},
      {"a\tb", 1},
      {"a\fb", 1},
      {"a\rb", 1},
      {"a\nb", 1},
      {"a\vb", 3},                  // vertical tab is not space here
      {std::string("a\0b", 3), 3},  // nor NUL
      {"a\xc2\xa0"
       "b",
       4},                       // nor NO-BREAK SPACE
      {"\xc3\xa9t\xc3\xa9", 5},  // two-byte letters
      {"\xed\xa0\x80", 3},       // an encoded surrogate
      {"\xe0\x80\x80", 3},       // an overlong three-byte form
      {"\xf0\x80\x80\x80", 4},   // an overlong four-byte form
      {"\xf4\x90\x80\x80", 4},   // beyond U+10FFFF, lead byte F4
      {"a\xff", 1},              // a byte that never leads
      {"a\xf5\x80\x80\x80", 1},
      {"a\xc0\xaf", 1},  // C0 and C1 never lead
      {"a\xc1\xbf", 1},
      {"a\x80", 1},  // a stray continuation byte
      {"a\xc3", 1},  // a cut-off sequence
      {"a\xe2\x82", 1},
      {"a\xc3"
       "b",
       1},  // a lead byte without its continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(nonSpaceRun(c.text), c.run) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace mervanto
