// Whether the server's key for a contact may be used: first use, a
// fingerprint from another channel, the user's own address, signed changes
// and the questions they raise, and the pins file these leave behind.
#include "cli/trust/pins.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cli/format.h"
#include "core/text.h"
#include "key_history_fixture.h"
#include "key_server.h"
#include "openpgp/fingerprint.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

using test::kEmail;
using test::kSecondChange;

// Runs the App's contact checks against a local key server, a config folder of the test's own and
// string streams in place of the console. Of the base fixture's keys, C is Carol's current one, A
// and B lead to it by signed changes, and X lies outside that chain.
class PinsTest : public test::KeyHistoryTest {
 protected:
  void SetUp() override {
    auto made = newApp(server_.base(), out_);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::make_unique<App>(std::move(*made));
    // The user is someone other than Carol and owns X, so the rule for one's own address stays out
    // of play until a test changes cfg.
    app_->cfg = Config{server_.base(), "me@example.org", x_->fingerprint};
    app_->in = &in_;
    app_->prompts = &prompts_;
    // Read again at each call, so a test can switch the console on after SetUp has run.
    app_->interactive = [this] { return interactive_; };
    // Carol's server key is C, reached from A through B by signed changes.
    server_.set(kEmail, reply(goodHistory()));
  }

  // The raw text, compared before and after a call, shows that the call left the pins alone, times
  // included.
  std::string pinsFile() const { return test::readFile(config_ / "known_keys.json"); }
  bool hasPinsFile() const { return std::filesystem::exists(config_ / "known_keys.json"); }
  // Saves a list holding just this entry without going through pinnedPeer, so a test can start
  // from any pin. A failed ASSERT in here leaves only this helper, not the calling test.
  void pin(const PinnedKey& p) {
    KnownKeys known{{kEmail, p}};
    ASSERT_TRUE(mervanto::store(config_.path().string()).save(kKnownKeysFile, known));
  }
  // EXPECT, because ASSERT can't be used in a function that returns a value. A missing pin comes
  // back as a default PinnedKey, so the caller's comparisons fail instead of at() throwing.
  PinnedKey pinned() {
    auto known = app_->loadKnown();
    EXPECT_TRUE(known) << known.error().message();
    return known && known->count(kEmail) ? known->at(kEmail) : PinnedKey{};
  }
  // The notice about the signed change from `from` to C.
  std::string changeNotice(const std::string& from) const {
    // The date is that of B to C whatever `from` is; only the old fingerprint follows the pin.
    return "carol@example.org switched keys on " + formatDateTime(kSecondChange) +
           ". The change is signed by the key you have for them.\n  old: " +
           openpgp::groupFingerprint(from) + "\n  new: " + openpgp::groupFingerprint(c_->fingerprint) +
           "\nIf you weren't expecting this, check with them before accepting: someone who stole "
           "their old key could make the same change.\n";
  }

  test::TempDir config_;
  // Must come after config_, whose path it reads, and be in place before SetUp makes the App.
  test::ScopedEnv env_{"MERVANTO_CONFIG_DIR", config_.path().string()};
  // Keeps dates the same on every machine; FileSignedWithAReplacedKey compares one with a literal.
  test::ScopedEnv tz_{"TZ", "UTC0"};
  test::KeyServer server_;
  std::ostringstream out_, prompts_;
  std::istringstream in_;
  bool interactive_ = false;
  // Declared last so that it is destroyed first: it holds pointers to in_ and prompts_ and was
  // made with out_.
  std::unique_ptr<App> app_;
};

TEST_F(PinsTest, FirstUsePinsTheServersKeyAndLaterUseIsQuiet) {
  // The second argument is the fingerprint the user was given, empty for none; the third is true
  // for --accept-key-change. Spaces and capitals in the address must not matter: the pin has to
  // land under kEmail, where pinned() looks for it.
  auto peer = app_->pinnedPeer("  Carol@Example.ORG ", "", false);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->currentFingerprint(), c_->fingerprint);
  EXPECT_EQ(out_.str(),
            "First time with carol@example.org. Using the key Mervanto has for them:\n  " +
                openpgp::groupFingerprint(c_->fingerprint) +
                "\nIt's saved on this computer, and you'll be warned if it changes. To be sure "
                "it's theirs, compare it with\nwhat they see in `mervanto whoami`, then run: "
                "mervanto trust carol@example.org <fingerprint>\n\n");
  PinnedKey p = pinned();
  EXPECT_EQ(p.Fingerprint, c_->fingerprint);
  EXPECT_FALSE(p.Verified);
  EXPECT_EQ(p.Via, "first use");
  EXPECT_FALSE(p.PinnedAt.isZero());

  std::string file = pinsFile();
  // Emptied so that only the second call's output is seen. With the pin equal to the server's key
  // there is nothing to say and nothing to save.
  out_.str("");
  ASSERT_TRUE(app_->pinnedPeer(kEmail, "", false));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(pinsFile(), file);
}

TEST_F(PinsTest, FingerprintFromAnotherChannelDecides) {
  // C's fingerprint typed as lower-case pairs with colons.
  std::string typed;
  // Puts a colon before each pair but the first, so "AB12" would become "ab:12".
  for (size_t i = 0; i < c_->fingerprint.size(); i += 2) {
    typed += (i ? ":" : "") + asciiLower(c_->fingerprint.substr(i, 2));
  }
  // This pin alone would make the call fail, as no signed change leads from X to C. The given
  // fingerprint outranks it and replaces it.
  pin({x_->fingerprint, false, Time::fromUnix(1), "first use"});
  ASSERT_TRUE(app_->pinnedPeer(kEmail, typed, false));
  PinnedKey p = pinned();
  EXPECT_EQ(p.Fingerprint, c_->fingerprint);
  EXPECT_TRUE(p.Verified);
  EXPECT_EQ(p.Via, "flag");
  EXPECT_EQ(out_.str(), "");

  std::string file = pinsFile();
  // A is a genuine earlier key of Carol's, linked to C, yet it is refused: the given fingerprint
  // must be that of the current key, not of one in its history.
  auto mismatch = app_->pinnedPeer(kEmail, a_->fingerprint, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "the key the server has for carol@example.org does not match the fingerprint you were "
            "given (" +
                openpgp::groupFingerprint(a_->fingerprint) +
                ").\nDon't send. Check the fingerprint with them again; if it's right, the server "
                "may be handing out the wrong key");
  // A fingerprint that is too short is refused too, and neither failure may touch the pin just
  // made.
  EXPECT_FALSE(app_->pinnedPeer(kEmail, "ABCD", false));
  EXPECT_EQ(pinsFile(), file);
}

TEST_F(PinsTest, OwnAddressMustBeThisComputersKey) {
  // For another contact, a pin on A would raise the question of the signed change and fail without
  // a console. For the user's own address the pin is neither consulted nor updated.
  pin({a_->fingerprint, true, Time::fromUnix(1), "trust"});
  std::string file = pinsFile();
  // The capital C checks that one's own address is recognised without regard to case.
  app_->cfg.Email = "Carol@example.org";
  app_->cfg.Fingerprint = c_->fingerprint;
  ASSERT_TRUE(app_->pinnedPeer(kEmail, "", false));
  EXPECT_EQ(pinsFile(), file);

  app_->cfg.Fingerprint = b_->fingerprint;
  // The fingerprint matches the server's key and key changes are accepted, but neither gets past
  // the comparison with this computer's own key.
  auto other = app_->pinnedPeer(kEmail, c_->fingerprint, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "the server's key for your own address (" + openpgp::groupFingerprint(c_->fingerprint) +
                ") isn't the key this computer uses (" +
                openpgp::groupFingerprint(b_->fingerprint) + ")");
  EXPECT_EQ(pinsFile(), file);
}

TEST_F(PinsTest, SignedChangeIsAcceptedByOptionAndKeepsVerified) {
  // A signed change passes on the standing of the old pin: a verified contact stays verified, and
  // an unverified one isn't raised by accepting the change.
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified);
    pin({a_->fingerprint, verified, Time::fromUnix(1), verified ? "trust" : "first use"});
    out_.str("");
    // The notice names the newest change, though the pin is two changes back.
    ASSERT_TRUE(app_->pinnedPeer(kEmail, "", true));
    EXPECT_EQ(out_.str(), changeNotice(a_->fingerprint) + "Accepted with --accept-key-change.\n");
    PinnedKey p = pinned();
    EXPECT_EQ(p.Fingerprint, c_->fingerprint);
    EXPECT_EQ(p.Verified, verified);
    EXPECT_EQ(p.Via, "transition");
  }
}

TEST_F(PinsTest, SignedChangeWithoutConsoleOrOptionIsRefused) {
  pin({b_->fingerprint, false, Time::fromUnix(1), "first use"});
  std::string file = pinsFile();
  auto refused = app_->pinnedPeer(kEmail, "", false);
  ASSERT_FALSE(refused);
  // With nobody to ask, the notice travels inside the error, so the user still sees both
  // fingerprints, and prompts_ stays empty.
  EXPECT_EQ(refused.error().message(),
            changeNotice(b_->fingerprint) +
                "Run again with --accept-key-change to accept it, or confirm their new "
                "fingerprint and run:\n  mervanto trust carol@example.org <fingerprint>");
  EXPECT_EQ(prompts_.str(), "");
  EXPECT_EQ(pinsFile(), file);
}

TEST_F(PinsTest, AnswersToTheQuestion) {
  interactive_ = true;
  // The answer is trimmed and compared without regard to case, and just "y" and "yes" count: "
  // YES \n" passes, while "ye" and "y es" don't. An empty line or the end of input means no.
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {{"y\n", true},  {"  YES \n", true}, {"Yes", true},   {"ye\n", false},
               {"no\n", false}, {"\n", false},     {"", false},     {"y es\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Set again for each case, since a yes moves the pin to C and the next case would then have no
    // change to ask about.
    pin({b_->fingerprint, false, Time::fromUnix(1), "first use"});
    // Reading an input without a newline, such as "Yes", leaves the stream at its end, and str()
    // doesn't reset that state. Without clear() the next answer couldn't be read.
    in_.clear();
    in_.str(c.input);
    prompts_.str("");
    auto answered = app_->pinnedPeer(kEmail, "", false);
    EXPECT_EQ(prompts_.str(), changeNotice(b_->fingerprint) + "Accept the new key? [y/N] ");
    if (c.yes) {
      ASSERT_TRUE(answered) << answered.error().message();
      EXPECT_EQ(pinned().Fingerprint, c_->fingerprint);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message(), "not accepted; nothing was sent or downloaded");
      EXPECT_EQ(pinned().Fingerprint, b_->fingerprint);
    }
  }
}

TEST_F(PinsTest, UnexplainedChangeIsRefusedAndThePinKept) {
  pin({x_->fingerprint, true, Time::fromUnix(1), "trust"});
  std::string file = pinsFile();
  // The option is on and still doesn't help: it accepts changes signed by the pinned key, and X
  // signed none that leads to C.
  auto refused = app_->pinnedPeer(kEmail, "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "carol@example.org's key on the server isn't the key you have for them, and no change "
            "signed by that key explains it.\n  yours:  " +
                openpgp::groupFingerprint(x_->fingerprint) + "\n  server: " +
                openpgp::groupFingerprint(c_->fingerprint) +
                "\nDon't send anything until you've asked them, through a channel you trust, for "
                "their current fingerprint. If they really changed keys, run:\n  mervanto trust "
                "carol@example.org <the fingerprint they give you>");
  EXPECT_EQ(pinsFile(), file);
}

TEST_F(PinsTest, EntriesThatDifferOnlyInCaseLoadAsOne) {
  // In the last case no entry says it is verified and none is spelled canonically, so byte order
  // decides: the leading space (0x20) sorts before "C" (0x43) and "c" (0x63), which keeps BB. An
  // entry may also be a bare string, read as the fingerprint.
  struct Case {
    std::string name;
    std::string file;
    std::string winner;  // the fingerprint kept for carol@example.org
  } cases[] = {
      {"verified beats canonical",
       R"({"carol@example.org":{"fingerprint":"AA","verified":false},
           "Carol@example.org":{"fingerprint":"BB","verified":true}})",
       "BB"},
      {"canonical beats the rest when equally verified",
       R"({"Carol@example.org":{"fingerprint":"BB","verified":true},
           "carol@example.org":{"fingerprint":"AA","verified":true}})",
       "AA"},
      {"first in byte order when neither is canonical",
       R"({"carol@Example.org":{"fingerprint":"AA"}," CAROL@example.org":{"fingerprint":"BB"},
           "Carol@example.org":"CC"})",
       "BB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(config_ / "known_keys.json", c.file);
    auto known = app_->loadKnown();
    ASSERT_TRUE(known) << known.error().message();
    // Checked before at(), which would throw if the entries had been stored under another
    // spelling.
    ASSERT_EQ(known->size(), 1u);
    EXPECT_EQ(known->at(kEmail).Fingerprint, c.winner);
  }
  // A damaged file must be an error. Taken as an empty list, it would turn each contact into a
  // first use and pin whatever key the server sends.
  test::writeFile(config_ / "known_keys.json", "not json");
  EXPECT_FALSE(app_->loadKnown());
}

TEST_F(PinsTest, EntriesWrittenWithOnlyAsciiLowerCaseStillLoad) {
  // Older versions lower-cased A to Z only, so a file can hold "ZOË@" next
  // to "zoë@": they are one contact now, by the same rules of precedence.
  test::writeFile(config_ / "known_keys.json",
                  R"({"ZOË@example.org":{"fingerprint":"AA","verified":true},
                      "zoë@example.org":{"fingerprint":"BB","verified":true},
                      "ÉVE@example.org":"CC"})");
  auto known = app_->loadKnown();
  ASSERT_TRUE(known) << known.error().message();
  // Three entries give two contacts. Both spellings of zoë are verified, so the canonical one wins
  // with BB; ÉVE has no rival and is just stored in lower case.
  ASSERT_EQ(known->size(), 2u);
  EXPECT_EQ(known->at("zoë@example.org").Fingerprint, "BB");
  EXPECT_EQ(known->at("éve@example.org").Fingerprint, "CC");
}

TEST_F(PinsTest, FileSignedWithAReplacedKey) {
  const std::string notice =
      "This file is signed with carol@example.org's previous key, which they replaced on " +
      formatDate(kSecondChange) + ".\n  previous key: " + openpgp::groupFingerprint(b_->fingerprint) +
      "\nA signature's date is set by whoever signs, so it can't prove the file was signed before "
      "the change.\nOnly open it if you expected a file from them from before they changed keys. "
      "Otherwise ask them to send it again.\n";
  // The notice above is built with the same formatter, so this literal is what checks the date's
  // form.
  EXPECT_EQ(formatDate(kSecondChange), "Mar 9, 2024");

  // The last argument stands for --allow-previous-key: the notice is still printed, but no
  // question follows.
  ASSERT_TRUE(app_->confirmPreviousKey(kEmail, b_->fingerprint, kSecondChange, true));
  EXPECT_EQ(out_.str(), notice + "Opening it because of --allow-previous-key.\n");

  auto refused = app_->confirmPreviousKey(kEmail, b_->fingerprint, kSecondChange, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), notice + "Run again with --allow-previous-key to open it anyway");

  interactive_ = true;
  in_.str("yes\n");
  EXPECT_TRUE(app_->confirmPreviousKey(kEmail, b_->fingerprint, kSecondChange, false));
  EXPECT_EQ(prompts_.str(), notice + "Open it anyway? [y/N] ");
  in_.clear();
  // An empty answer takes the default shown in the prompt, which is no.
  in_.str("\n");
  auto declined = app_->confirmPreviousKey(kEmail, b_->fingerprint, kSecondChange, false);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "not opened; nothing was downloaded");
  // Consent covers the one file: neither the option nor a yes is remembered as a pin.
  EXPECT_FALSE(hasPinsFile());
}

}  // namespace
}  // namespace mervanto
