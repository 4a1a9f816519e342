/*
 * Compares the JSON writers' output with exact text. jsonString covers the escaping of single
 * strings, writeJsonIndented the layout in insertion order, and writeJsonCompactSorted the form
 * without spaces and with sorted members. Number formatting is checked through the compact writer.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

namespace mervanto {
namespace {

TEST(JsonWrite, EscapesForSafeEmbedding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is three bad bytes
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.out;
}

TEST(JsonWrite, IndentedKeepsOrderAndWritesEmptyContainersShort) {
  Json v = Json::object();
  v["zeta"] = "z";
  v["alpha"] = true;
  v["list"] = Json::array({1, -2, Json::object()});
  v["empty"] = Json::object();
  v["none"] = nullptr;
  v["nested"] = {{"k", Json::array()}};
  EXPECT_EQ(writeJsonIndented(v),
            "{\n"
            "  \"zeta\": \"z\",\n"
            "  \"alpha\": true,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": null,\n"
            "  \"nested\": {\n"
            "    \"k\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(writeJsonIndented(Json::object()), "{}");
}

// Names sort by byte value, so "Upper" (U is 0x55) comes before "a" (0x61). Objects inside arrays
// are sorted too, while array order carries meaning and stays.
TEST(JsonWrite, CompactSortsMembersAtEveryLevel) {
  Json v = Json::object();
  v["ttl_hours"] = "24";
  v["Upper"] = 1;
  v["b"] = {{"y", 1}, {"x", "<"}};
  v["a"] = Json::array({Json{{"d", 1}, {"c", 2}}});
  EXPECT_EQ(writeJsonCompactSorted(v),
            R"({"Upper":1,"a":[{"c":2,"d":1}],"b":{"x":"\u003c","y":1},"ttl_hours":"24"})");
}

// Exponents start at 1e21 for large values and below 1e-6 for small ones: 1e20 is written out in
// full and 0.000001 stays decimal, but 1.5e-7 does not. Negative zero keeps its sign, and both
// 64-bit extremes keep all their digits.
TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {Json(0.5), "0.5"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.000001), "0.000001"},
      {Json(-0.0), "-0"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(int64_t{INT64_MIN}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJsonCompactSorted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace mervanto
