/*
 * Checks that a key transition statement has one exact text form, both when written and when
 * parsed. One test writes a statement, compares it byte for byte with text built independently by
 * statementText, and parses it back. The other changes a valid text in one respect at a time and
 * expects the parser to refuse it with nothing filled in.
 */
#include "openpgp/statement.h"

#include <gtest/gtest.h>

namespace mervanto::openpgp {
namespace {

const std::string kOld(40, 'A');
// 60 + 4 = 64 digits, against 40 in kOld, so a statement may join fingerprints of different
// lengths.
const std::string kNew = std::string(60, 'B') + "C0D9";

std::string statementText(std::string_view email, std::string_view oldFp, std::string_view newFp,
                          std::string_view date) {
  return "mervanto-key-transition-v1\nemail: " + std::string(email) + "\nold: " + std::string(oldFp) +
         "\nnew: " + std::string(newFp) + "\ndate: " + std::string(date) + "\n";
}

TEST(TransitionStatement, WritesFiveLinesInUtcAndParsesBack) {
  // 07:08:09 at two hours east is 05:08:09 UTC. The fraction is dropped in the text, so the parsed
  // date equals the original only in whole seconds.
  auto when = parseRFC3339("2025-03-04T07:08:09.987654321+02:00");
  ASSERT_TRUE(when);
  std::string text = transitionStatement("bob@example.org", kOld, kNew, *when);
  EXPECT_EQ(text, statementText("bob@example.org", kOld, kNew, "2025-03-04T05:08:09Z"));

  TransitionStatement s = parseTransitionStatement(text);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.email, "bob@example.org");
  EXPECT_EQ(s.oldFingerprint, kOld);
  EXPECT_EQ(s.newFingerprint, kNew);
  EXPECT_EQ(s.date, Time::fromUnix(when->unixSeconds()));
  EXPECT_EQ(s.date.offsetSeconds(), 0);
  EXPECT_EQ(s.date.nanosecond(), 0);
}

TEST(TransitionStatement, MalformedTextsAreNotStatements) {
  const std::string good = statementText("bob@example.org", kOld, kNew, "2025-03-04T05:08:09Z");
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string lower = statementText("bob@example.org", std::string(40, 'a'), kNew, "2025-03-04T05:08:09Z");
  const std::pair<const char*, std::string> cases[] = {
      {"carriage returns", crlf},
      {"trailing space", good.substr(0, good.size() - 1) + " \n"},
      {"extra blank line", good + "\n"},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"text before", " " + good},
      {"lower-case fingerprint", lower},
      {"39-digit fingerprint", statementText("bob@example.org", std::string(39, 'A'), kNew, "2025-03-04T05:08:09Z")},
      {"space in email", statementText("bob @example.org", kOld, kNew, "2025-03-04T05:08:09Z")},
      {"empty email", statementText("", kOld, kNew, "2025-03-04T05:08:09Z")},
      {"30th of February", statementText("bob@example.org", kOld, kNew, "2025-02-30T05:08:09Z")},
      {"month 13", statementText("bob@example.org", kOld, kNew, "2025-13-01T05:08:09Z")},
      {"hour 24", statementText("bob@example.org", kOld, kNew, "2025-03-04T24:00:00Z")},
      {"fraction", statementText("bob@example.org", kOld, kNew, "2025-03-04T05:08:09.5Z")},
      {"zone offset", statementText("bob@example.org", kOld, kNew, "2025-03-04T05:08:09+00:00")},
      {"wrong header", "mervanto-key-transition-v2" + good.substr(good.find('\n'))},
  };
  for (const auto& [name, text] : cases) {
    TransitionStatement s = parseTransitionStatement(text);
    EXPECT_FALSE(s.ok) << name;
    // A refused text leaves each field empty, so a caller that overlooks `ok` doesn't get
    // half-parsed values.
    EXPECT_TRUE(s.email.empty() && s.oldFingerprint.empty() && s.newFingerprint.empty() &&
                s.date.isZero())
        << name;
  }
  // 2024 is a leap year, so 29 February is a real date, and capital letters in the address are
  // allowed.
  EXPECT_TRUE(parseTransitionStatement(statementText("Bob@Example.ORG", kOld, kNew, "2024-02-29T23:59:59Z")).ok);
}

}  // namespace
}  // namespace mervanto::openpgp
