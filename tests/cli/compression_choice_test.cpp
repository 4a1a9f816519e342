// The sampled compression ratio picks gpg's level: packed data is stored,
// everything else gets the fast level.
#include "cli/compression_choice.h"

#include <gtest/gtest.h>

#include <random>

#include "support/temp_dir.h"

namespace mervanto {
namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string textLines(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the report\n";
  return s.substr(0, n);
}

TEST(CompressionChoice, PackedDataIsStoredAndTheRestCompressedFast) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    int level;
  } cases[] = {
      {"empty", "", 0},
      {"random, smaller than one sample", randomBytes(1000, 1), 0},
      {"random, several MiB", randomBytes(3 << 20, 2), 0},
      {"text", textLines(3 << 20), 1},
      {"short text", textLines(5000), 1},
      // A text header is one sample of four: the packed body decides.
      {"text header, random body", textLines(64 << 10) + randomBytes(4 << 20, 3), 0},
      {"random header, text body", randomBytes(64 << 10, 4) + textLines(4 << 20), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "file";
    test::writeFile(path, c.content);
    auto ratio = sampledCompressionRatio(path.string());
    ASSERT_TRUE(ratio) << ratio.error().message();
    EXPECT_EQ(compressionLevelFor(*ratio), c.level) << *ratio;
  }
  EXPECT_FALSE(sampledCompressionRatio((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace mervanto
