/*
 * Checks two ways of making text visible and the trimming of space. quote wraps its input in
 * double quotes and escapes whatever does not print; escapeControls leaves ordinary text as it is
 * and rewrites control characters and invalid bytes.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace mervanto {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable runes stay
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"\xc3", R"("\xc3")"},                                         // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                                   // soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji prints
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(EscapeControls, OnlyWhatCouldDriveATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain café \"quoted\" back\\slash", "plain café \"quoted\" back\\slash"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("line\nbreak\r\ttab\x00nul", 19), "line\\x0abreak\\x0d\\x09tab\\x00nul"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0085 \\u009b \\u009f"},
      {"raw \x9b and \xff", "raw \\x9b and \\xff"},
      {"nbsp\xc2\xa0 emoji \xf0\x9f\x98\x80", "nbsp\xc2\xa0 emoji \xf0\x9f\x98\x80"},
  };
  // The label goes through quote so that a failure does not print the raw control bytes.
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << quote(c.in);
}

TEST(Text, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");  // NBSP, ideographic, em space
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");          // zero-width space is not space
  // An invalid byte is not space and stops the trimming, so just the blank after it goes.
  EXPECT_EQ(trimSpace("x\xff "), "x\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace mervanto
