// Clocks that differ: a person whose computer's clock runs ahead of the
// relay's (and of the recipient's) signs with gpg dated ahead. A little ahead
// must just work; far ahead, each step says it is the clock, not the key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/person.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

namespace fs = std::filesystem;

class ClockSkew : public ::testing::Test {
 protected:
  void SetUp() override {
    bob_.fingerprint = bob_.gpg.generate(bob_.email).fingerprint;
    ASSERT_EQ(run(bob_, {"register", "--email", bob_.email, "--key", bob_.fingerprint}).status, 0)
        << relay_.log();
    ASSERT_EQ(run(bob_, {"verify", relay_.codeFor(bob_.email)}).status, 0);
  }

  // gpg as it runs on a computer whose clock is `ahead` seconds fast: every
  // signature and key it makes is dated that much ahead.
  fs::path gpgAhead(int ahead) {
    fs::path script = tmp_ / ("gpg-ahead-" + std::to_string(ahead));
    writeFile(script, "#!/bin/sh\nexec gpg --faked-system-time \"$(($(date +%s) + " +
                          std::to_string(ahead) + "))\" \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  CommandResult run(const Person& p, std::vector<std::string> args, const fs::path& gpg = "gpg") {
    args.insert(args.begin(), MERVANTO_BIN);
    return runCommand(args, {},
                      {{"GNUPGHOME", p.gpg.path().string()},
                       {"MERVANTO_CONFIG_DIR", p.config.path().string()},
                       {"MERVANTO_SERVER", relay_.url()},
                       {"MERVANTO_GPG", gpg.string()},
                       {"TMPDIR", tmp_.path().string()}});
  }

  static std::string linkIn(const std::string& out) {
    std::smatch m;
    static const std::regex link(R"(mervanto get (\S+))");
    return std::regex_search(out, m, link) ? m[1].str() : "";
  }

  TempDir dir_, tmp_, files_, inbox_;
  RelayProcess relay_{dir_.path()};
  Person bob_{"bob@example.org"};
};

TEST_F(ClockSkew, AheadWithinFiveMinutesWorksAndBeyondSaysItIsTheClock) {
  struct Row {
    int ahead;
    bool works;
  };
  // The minutes said shrink by the time between signing and checking, which
  // a loaded machine stretches.
  const std::regex relayClock(
      "this computer's clock is (10|[5-9]) minutes ahead of the relay's; set it right and try "
      "again\n$");
  const std::regex senderClock(
      "^mervanto: the sender's signature is dated (10|[5-9]) minutes in the future: their "
      "computer's clock is wrong; ask them to set it right and send the file again\n$");
  for (const Row& row : {Row{1, true}, Row{120, true}, Row{600, false}}) {
    SCOPED_TRACE(row.ahead);
    const bool works = row.works;
    fs::path skewed = gpgAhead(row.ahead);
    Person alice{"alice" + std::to_string(row.ahead) + "@example.org"};
    alice.fingerprint = alice.gpg.generate(alice.email).fingerprint;
    ASSERT_EQ(run(alice, {"register", "--email", alice.email, "--key", alice.fingerprint}).status,
              0);

    // Registration's verify signs a sign-in challenge.
    std::string code = relay_.codeFor(alice.email);
    CommandResult verified = run(alice, {"verify", code}, skewed);
    if (works) {
      ASSERT_EQ(verified.status, 0) << verified.err << relay_.log();
    } else {
      EXPECT_EQ(verified.status, 1);
      EXPECT_TRUE(std::regex_search(verified.err, relayClock)) << verified.err;
      ASSERT_EQ(run(alice, {"verify", code}).status, 0) << "with the right clock";
    }

    CommandResult login =
        run(alice, {"login", "--email", alice.email, "--key", alice.fingerprint}, skewed);
    EXPECT_EQ(login.status, works ? 0 : 1) << login.err;
    if (!works) {
      EXPECT_TRUE(login.err.starts_with("mervanto: sign-in failed: ")) << login.err;
      EXPECT_TRUE(std::regex_search(login.err, relayClock)) << login.err;
      // Signed in with the right clock, the steps below reach what they sign.
      ASSERT_EQ(run(alice, {"login", "--email", alice.email, "--key", alice.fingerprint}).status, 0);
    }

    // Bob's clock is right: a file signed ahead of it.
    fs::path file = files_ / ("note" + std::to_string(row.ahead) + ".txt");
    writeFile(file, "hello\n");
    CommandResult sent = run(alice, {"send", file.string(), "--to", bob_.email}, skewed);
    ASSERT_EQ(sent.status, 0) << sent.err;
    CommandResult got = run(bob_, {"get", linkIn(sent.out), "--out", inbox_.path().string()});
    EXPECT_EQ(got.status, works ? 0 : 1) << got.err;
    if (!works) {
      EXPECT_TRUE(std::regex_search(got.err, senderClock)) << got.err;
    }

    // A new key made on the fast clock (stopped there, so that its subkey,
    // made by a later gpg, is not dated before its main key), and a change
    // statement signed there.
    const int64_t fastNow = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            row.ahead;
    std::string newKey = alice.gpg
                             .generate("Alice New <" + alice.email + ">", "ed25519", "never",
                                       {"--faked-system-time", std::to_string(fastNow) + "!"})
                             .fingerprint;
    CommandResult rotated = run(alice, {"key", "rotate", "--new", newKey}, skewed);
    EXPECT_EQ(rotated.status, works ? 0 : 1) << rotated.err << relay_.log();
    if (!works) {
      EXPECT_TRUE(std::regex_search(rotated.err, relayClock)) << rotated.err;
      continue;
    }
    // Bob follows the change: its statement's signatures are dated ahead too.
    writeFile(file, "after\n");
    CommandResult sentAfter = run(alice, {"send", file.string(), "--to", bob_.email}, skewed);
    ASSERT_EQ(sentAfter.status, 0) << sentAfter.err;
    fs::remove(inbox_ / file.filename());
    CommandResult followed = run(bob_, {"get", linkIn(sentAfter.out), "--out",
                                        inbox_.path().string(), "--accept-key-change"});
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(readFile(inbox_ / file.filename()), "after\n");
  }
}

}  // namespace
}  // namespace mervanto::test
