// trust, untrust and the contact list, with and without an account to check
// a trusted key against the server.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "core/text.h"
#include "openpgp/fingerprint.h"

namespace mervanto {
namespace {

using test::AccountTest;

const std::string kBob = "0123456789ABCDEF0123456789ABCDEF01234567";

class ContactsTest : public AccountTest {
 protected:
  KnownKeys pins() {
    KnownKeys known;
    EXPECT_TRUE(files().load(kKnownKeysFile, known));
    return known;
  }
  bool hasPins() const { return std::filesystem::exists(config_ / "known_keys.json"); }
};

TEST_F(ContactsTest, TrustWithoutAnAccountPinsTheGroupedFingerprint) {
  App app = makeApp();
  // Ten groups of four, unquoted: ten words.
  Args args = {"Bob@Example.ORG"};
  for (size_t i = 0; i < kBob.size(); i += 4) args.push_back(asciiLower(kBob.substr(i, 4)));
  auto trusted = app.trust(args);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(out_.str(), "Trusted bob@example.org\n  " + openpgp::groupFingerprint(kBob) + "\n");
  PinnedKey pin = pins().at("bob@example.org");
  EXPECT_EQ(pin.Fingerprint, kBob);
  EXPECT_TRUE(pin.Verified);
  EXPECT_EQ(pin.Via, "trust");
  EXPECT_EQ(server_.paths(), std::vector<std::string>{});
}

TEST_F(ContactsTest, TrustRefusals) {
  App app = makeApp();
  struct Case {
    std::string name;
    Args args;
    bool usage;
  } cases[] = {
      {"one word", {"bob@example.org"}, true},
      {"an option", {"--force", "bob@example.org", kBob}, true},
      {"a key ID", {"bob@example.org", kBob.substr(24)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app.trust(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind() == ErrorKind::usage, c.usage) << r.error().message();
  }
  EXPECT_EQ(app.trust({"bob@example.org"}).error().message(),
            "trust needs an email and the fingerprint they gave you: mervanto trust EMAIL "
            "FINGERPRINT");
  EXPECT_FALSE(hasPins());
}

TEST_F(ContactsTest, TrustChecksAgainstTheServerWhenSignedIn) {
  std::string alice = aliceWithAccount();
  writeConfig({server_.base(), "alice@example.org", alice});
  std::string bob = gnupg_.addKey("Bob <bob@example.org>");
  server_.addAccount("bob@example.org", bob, gnupg_.exportPublic(bob));
  App app = makeApp();

  ASSERT_TRUE(app.trust({"bob@example.org", bob}));
  EXPECT_EQ(out_.str(), "Trusted bob@example.org\n  " + openpgp::groupFingerprint(bob) +
                            "\nThe server has the same key. You can send to them now.\n");

  out_.str("");
  ASSERT_TRUE(app.trust({"bob@example.org", kBob}));
  EXPECT_EQ(out_.str(), "Trusted bob@example.org\n  " + openpgp::groupFingerprint(kBob) +
                            "\nWarning: the server has a different key for bob@example.org. "
                            "Sending to them will be refused until this is sorted out.\n");

  out_.str("");
  ASSERT_TRUE(app.trust({"carol@example.org", kBob}));
  EXPECT_EQ(out_.str(), "Trusted carol@example.org\n  " + openpgp::groupFingerprint(kBob) +
                            "\nCouldn't check it against the server: no such user\n");
}

TEST_F(ContactsTest, UntrustForgetsOnePin) {
  App app = makeApp();
  ASSERT_TRUE(app.trust({"bob@example.org", kBob}));
  out_.str("");
  auto removed = app.untrust({"BOB@example.org"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(out_.str(),
            "Removed bob@example.org. Next time, their key is picked up from Mervanto again as a "
            "first use.\n");
  EXPECT_TRUE(pins().empty());

  std::string file = test::readFile(config_ / "known_keys.json");
  auto missing = app.untrust({"bob@example.org"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bob@example.org isn't in your contacts");
  EXPECT_EQ(test::readFile(config_ / "known_keys.json"), file);

  auto usage = app.untrust({});
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().kind(), ErrorKind::usage);
  EXPECT_EQ(usage.error().message(), "expected an email: mervanto untrust EMAIL");
}

TEST_F(ContactsTest, ListIsSortedAndAligned) {
  test::ScopedEnv tz("TZ", "UTC0");
  App app = makeApp();
  ASSERT_TRUE(app.trust({}));
  EXPECT_EQ(out_.str(), "No contacts yet. Add one with: mervanto trust EMAIL FINGERPRINT\n");

  const std::string a = std::string(40, 'A'), b = std::string(40, 'B'), c = std::string(40, 'C');
  test::writeFile(config_ / "known_keys.json",
                  R"({"zed@example.org":{"fingerprint":")" + a +
                      R"(","verified":false,"pinned_at":"2024-03-05T10:00:00Z","via":"first use"},
                      "al@example.org":")" + b + R"(",
                      "longer.name@example.org":{"fingerprint":")" + c +
                      R"(","verified":true,"pinned_at":"0001-01-01T00:00:00Z"}})");
  out_.str("");
  ASSERT_TRUE(app.trust({}));
  // The email column is as wide as the longest address plus two spaces; the
  // fingerprint column as a grouped fingerprint (49 characters) plus two.
  auto row = [](std::string_view e, std::string_view f, std::string_view st) {
    return fmt::format("{:<25}{:<51}{}\n", e, f, st);
  };
  EXPECT_EQ(out_.str(),
            row("EMAIL", "FINGERPRINT", "STATUS") +
                row("al@example.org", openpgp::groupFingerprint(b), "not verified (first use)") +
                row("longer.name@example.org", openpgp::groupFingerprint(c), "verified") +
                row("zed@example.org", openpgp::groupFingerprint(a),
                    "not verified (first use, Mar 5, 2024)"));
}

}  // namespace
}  // namespace mervanto
