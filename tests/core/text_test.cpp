#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace mervanto {
namespace {

// Header values the client acts on (Content-Length, the downloads left) come
// from the server as text: only a whole decimal number may count.
TEST(HeaderInteger, ReadsOnlyAWholeDecimalNumber) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  } cases[] = {
      {"0", 0},
      {"4711", 4711},
      {"007", 7},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,000", std::nullopt},
      {"0x10", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(headerInteger(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mervanto
