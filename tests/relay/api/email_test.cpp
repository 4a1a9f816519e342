// The relay's one form of an account email: every letter lower-cased, as the
// client does (the end-to-end tests hold the two together).
#include <gtest/gtest.h>

#include "relay/api/auth.h"

namespace mervanto::relay {
namespace {

TEST(RelayEmail, LowerCasesEveryLetterLikeTheClient) {
  for (const char* typed : {"  ÉVE@Example.COM ", "éve@example.com", "ÉvE@EXAMPLE.com"}) {
    auto email = canonicalEmail(typed);
    ASSERT_TRUE(email) << typed;
    EXPECT_EQ(*email, "éve@example.com");
  }
}

}  // namespace
}  // namespace mervanto::relay
