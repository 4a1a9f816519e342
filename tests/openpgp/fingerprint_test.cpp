/*
 * Checks how a typed fingerprint is brought to one plain form and how that form is shown to
 * people. Normalizing removes whitespace, colons and a single 0x prefix, puts the digits in upper
 * case, and then demands 40 or 64 of them. Anything else gives an error that quotes the input.
 * Grouping goes the other way, from plain digits to blocks of four, and doesn't check the length.
 */
#include "openpgp/fingerprint.h"

#include <gtest/gtest.h>

namespace mervanto::openpgp {
namespace {

constexpr const char* kFp = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(NormalizeFingerprint, AcceptedForms) {
  // 40 digits plus 24 more make the 64-digit form.
  const std::string fp64 = std::string(kFp) + "89ABCDEF89ABCDEFAB01CDEF";
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {kFp, kFp},
      {"0123 4567 89AB CDEF 0123  4567 89AB CDEF 0123 4567", kFp},
      {"01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67", kFp},
      {"0123456789abcdef0123456789abcdef01234567", kFp},
      {"0x0123456789ABCDEF0123456789ABCDEF01234567", kFp},
      {"0X0123456789abcdef0123456789abcdef01234567", kFp},
      {" \t0123456789ABCDEF0123456789ABCDEF01234567\n", kFp},
      {"0123\t4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567", kFp},
      {fp64, fp64},
  };
  for (const Case& c : cases) {
    auto r = normalizeFingerprint(c.typed);
    ASSERT_TRUE(r) << c.typed << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.typed;
  }
}

TEST(NormalizeFingerprint, RefusedFormsQuoteTheInput) {
  const std::string cases[] = {
      "89ABCDEF01234567",                                // a long key ID
      "0123-4567-89AB-CDEF-0123-4567-89AB-CDEF-0123-4567",  // dashes
      "0123456789ABCDEF0123456789ABCDEF012345678",       // 41 characters
      "0x0x0123456789ABCDEF0123456789ABCDEF01234567",    // the prefix twice
      "0123456789ABCDEF0123456789ABCDEF0123456G",        // not hex
      "",
      "0123456789ABCDEF0123456789ABCDEF01234567\n0123",  // a line feed inside
  };
  for (const std::string& typed : cases) {
    auto r = normalizeFingerprint(typed);
    ASSERT_FALSE(r) << typed;
  }
  EXPECT_EQ(normalizeFingerprint("0x0x0123456789ABCDEF0123456789ABCDEF01234567").error().message(),
            "\"0x0x0123456789ABCDEF0123456789ABCDEF01234567\" isn't a full key fingerprint (40 or 64 "
            "hex characters)");
  // The quote shows the input before trimming, with the tab and line feed escaped, so the message
  // stays on one line.
  EXPECT_EQ(normalizeFingerprint(" ab\tcd\n").error().message(),
            "\" ab\\tcd\\n\" isn't a full key fingerprint (40 or 64 hex characters)");
}

TEST(GroupFingerprint, FourCharactersAGroup) {
  EXPECT_EQ(groupFingerprint(kFp), "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567");
  // Six characters give a full group and a rest of two, with no space at the end.
  EXPECT_EQ(groupFingerprint("abcdef"), "ABCD EF");
  EXPECT_EQ(groupFingerprint(""), "");
}

}  // namespace
}  // namespace mervanto::openpgp
