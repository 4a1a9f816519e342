#include "core/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mervanto {
namespace {

TEST(TabWriter, AlignsColumnsOverAllLines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Each column is its widest cell plus two; the last cell is not padded.
      {"EMAIL\tFINGERPRINT\tSTATUS\nbob@example.org\tAAAA BBBB\tverified\nal@x\tCC\tnot verified\n",
       "EMAIL            FINGERPRINT  STATUS\n"
       "bob@example.org  AAAA BBBB    verified\n"
       "al@x             CC           not verified\n"},
      // Widths count characters, not bytes.
      {"\xc3\xa9t\xc3\xa9\tx\nab\ty\n", "\xc3\xa9t\xc3\xa9  x\nab   y\n"},
      // Empty cells still take the padding; a tab before the line break makes
      // the cell before it padded.
      {"\ta\nxx\t\n", "    a\nxx  \n"},
      // A line without tabs ends the column block; the next block is sized alone.
      {"a\tb\nlonger line\nccc\td\n", "a  b\nlonger line\nccc  d\n"},
      // Columns further right only align within the lines that have them.
      {"a\tbbb\tc\naaaa\tbb\nx\ty\tz\n", "a     bbb  c\naaaa  bb\nx     y  z\n"},
      // Text after the last line break is a line too, without a break.
      {"a\tb\ncc\td", "a   b\ncc  d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.in), c.out) << c.in;
}

TEST(TabWriter, WritesNothingUntilFlushed) {
  std::ostringstream out;
  TabWriter tw(out);
  tw.print("{}\t{}\n", "ID", "SIZE");
  tw.print("{}\t{}\n", "abcdefghij", 12);
  EXPECT_EQ(out.str(), "");
  tw.flush();
  EXPECT_EQ(out.str(), "ID          SIZE\nabcdefghij  12\n");
}

}  // namespace
}  // namespace mervanto
