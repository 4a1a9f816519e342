// The sampled compression ratio decides: packed data is sent as it is,
// everything else compressed.
#include "cli/transfer/compression_choice.h"

#include <gtest/gtest.h>

#include <random>

#include "support/temp_dir.h"

namespace mervanto {
namespace {

// The seed fixes the sequence, so each run samples the same bytes and a case can't pass on one run
// and fail on the next.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string textLines(size_t n) {
  std::string s;
  // The loop stops at the first line that reaches n, so the text may overshoot and substr trims it
  // to exactly n bytes, often in mid-line. The running number keeps the lines alike without making
  // them equal.
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the report\n";
  return s.substr(0, n);
}

TEST(CompressionChoice, PackedDataIsSentAsItIsAndTheRestCompressed) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool compress;
  } cases[] = {
      {"empty", "", false},
      {"random, smaller than one sample", randomBytes(1000, 1), false},
      {"random, several MiB", randomBytes(3 << 20, 2), false},
      {"text", textLines(3 << 20), true},
      {"short text", textLines(5000), true},
      // A text header is one sample of four: the packed body decides.
      {"text header, random body", textLines(64 << 10) + randomBytes(4 << 20, 3), false},
      {"random header, text body", randomBytes(64 << 10, 4) + textLines(4 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "file";
    test::writeFile(path, c.content);
    auto ratio = sampledCompressionRatio(path.string());
    // Must stop the test on failure: the next line dereferences the ratio.
    ASSERT_TRUE(ratio) << ratio.error().message();
    EXPECT_EQ(worthCompressing(*ratio), c.compress) << *ratio;
  }
  // A file that can't be read gives an error, not a ratio that would quietly choose one of the two
  // ways.
  EXPECT_FALSE(sampledCompressionRatio((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace mervanto
