/*
 * Checks how JSON objects are read into plain fields. The helper decode parses the text, walks the
 * wanted members with visitFields and stores strings with readString, passing on the first
 * failure. Integer reading is tested directly on readInt.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace mervanto {
namespace {

struct Rec {
  std::string email;
  std::string server;
};

Result<Rec> decode(std::string_view text) {
  // The preset "keep" makes an untouched field visible: absent and null members must leave it.
  Rec r{"keep", "keep"};
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  // The index i is the position in the name list, not in the document, so "EMAIL" still arrives as
  // 0.
  auto ok = visitFields(*j, {"email", "server"}, [&](size_t i, const Json& v) -> Result<> {
    return readString(v, i == 0 ? "email" : "server", i == 0 ? r.email : r.server);
  });
  if (!ok) return fail(ok.error());
  return r;
}

TEST(JsonRead, FollowsMemberRules) {
  struct Case {
    const char* text;
    const char* email;
    const char* server;
  } cases[] = {
      {R"({"email":"a"})", "a", "keep"},                      // absent leaves as is
      {R"({"EMAIL":"b","Server":"s"})", "b", "s"},            // case-insensitive
      {R"({"email":null})", "keep", "keep"},                  // null leaves as is
      {R"({"email":"x","email":"y"})", "y", "keep"},          // later duplicate wins
      {R"({"Email":"x","email":"y"})", "y", "keep"},          // in document order
      {R"({"email":"y","Email":"x"})", "x", "keep"},
      {R"({"other":1,"email":"z"})", "z", "keep"},            // unknown ignored
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->email, c.email) << c.text;
    EXPECT_EQ(r->server, c.server) << c.text;
  }
}

TEST(JsonRead, RefusesWrongTypesAndBadText) {
  EXPECT_FALSE(decode(R"({"email":5})"));
  EXPECT_FALSE(decode(R"([1])"));
  EXPECT_FALSE(decode("{"));
  int64_t n = 0;
  EXPECT_TRUE(readInt(Json::parse("42"), "n", n));
  EXPECT_EQ(n, 42);
  // This is 2^64-1, above the int64_t maximum of 2^63-1, so it must be refused rather than wrap to
  // -1.
  EXPECT_FALSE(readInt(Json::parse("18446744073709551615"), "n", n));
  EXPECT_FALSE(readInt(Json::parse("1.5"), "n", n));
}

}  // namespace
}  // namespace mervanto
