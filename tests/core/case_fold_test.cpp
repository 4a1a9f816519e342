#include "core/case_fold.h"

#include <gtest/gtest.h>

namespace mervanto {
namespace {

TEST(LowerCase, EveryLetterBySimpleMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ALICE@EXAMPLE.COM", "alice@example.com"},
      {"ÉVE@Example.com", "éve@example.com"},
      {"ZOË Ÿ ĀĒĪ", "zoë ÿ āēī"},           // Latin-1 and a run stepping by two
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},               // no final-sigma rule: one code point each
      {"ПРИВЕТ", "привет"},                 // Cyrillic
      {"İ", "i"},                           // simple mapping, not "i" + dot
      {"\u212A", "k"},                      // the Kelvin sign
      {"ß ẞ", "ß ß"},                       // already lower; capital sharp s
      {"\U0001E900", "\U0001E922"},         // Adlam, the table's far end
      {"a\xff" "B", "a\xEF\xBF\xBD" "b"},  // a bad byte becomes U+FFFD
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerCase(c.in), c.out) << c.in;
}

TEST(LowerCase, DiffersFromFoldingWhereUnicodeDoes) {
  // Lower-casing keeps the micro sign and final sigma; folding maps both.
  EXPECT_EQ(lowerRune(U'\u00B5'), U'\u00B5');
  EXPECT_EQ(foldCase(U'\u00B5'), U'\u03BC');
  EXPECT_EQ(lowerRune(U'\u03C2'), U'\u03C2');
  EXPECT_EQ(foldCase(U'\u03C2'), U'\u03C3');
}

}  // namespace
}  // namespace mervanto
