/*
 * Checks that wrapping an Error in another through errorf keeps the inner text, cause and kind, so
 * a caller can still detect a usage error or read an API status below added context.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace mervanto {
namespace {

TEST(Error, WrapKeepsCauseAndUsageKindAnywhereInChain) {
  Error inner = Error::usage("flag provided but not defined: -x");
  Error outer = errorf("could not parse {}: {}", "args", inner);
  EXPECT_EQ(outer.message(), "could not parse args: flag provided but not defined: -x");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(outer.isUsage());
  EXPECT_FALSE(errorf("plain {}", 1).isUsage());
  Error api = errorf("sign-in failed: {}", Error::api(401, "bad token"));
  ASSERT_NE(api.find(ErrorKind::api), nullptr);
  EXPECT_EQ(api.find(ErrorKind::api)->status(), 401);
}

}  // namespace
}  // namespace mervanto
