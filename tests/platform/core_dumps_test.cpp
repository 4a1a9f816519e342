/*
 * Checks that core dumps stay off while guards overlap, and that the setting found beforehand, on
 * or off, returns once the last one ends.
 */
#include "platform/core_dumps.h"

#include <gtest/gtest.h>

#include <optional>

namespace mervanto {
namespace {

TEST(CoreDumps, OffWhileAnyGuardLivesAndBackAfterTheLast) {
  bool before = coreDumpsAllowed();
  {
    NoCoreDumps outer;
    EXPECT_FALSE(coreDumpsAllowed());
    // The optional lets this guard end before the outer one does.
    std::optional<NoCoreDumps> inner(std::in_place);
    EXPECT_FALSE(coreDumpsAllowed());
    inner.reset();
    EXPECT_FALSE(coreDumpsAllowed());  // the outer guard still holds
  }
  EXPECT_EQ(coreDumpsAllowed(), before);
}

}  // namespace
}  // namespace mervanto
