// The account commands of the real program against the real relay, with real
// gpg: register, verify with the mailed code, whoami, and login on a second
// computer (another configuration folder), as a user would type them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

class AccountCommands : public ::testing::Test {
 protected:
  // Runs build/mervanto with this test's GnuPG home, the given configuration
  // folder and the relay as its server.
  CommandResult mervanto(const std::filesystem::path& config, std::vector<std::string> args) {
    args.insert(args.begin(), MERVANTO_BIN);
    return runCommand(args, {},
                      {{"GNUPGHOME", gpg_.path().string()},
                       {"MERVANTO_CONFIG_DIR", config.string()},
                       {"MERVANTO_SERVER", relay_.url()}});
  }

  TempDir dir_, laptop_, desktop_;
  GpgHome gpg_;
  RelayProcess relay_{dir_.path()};
};

TEST_F(AccountCommands, RegisterVerifyWhoamiAndLoginElsewhere) {
  std::string alice = gpg_.generate("Alice <alice@example.org>").fingerprint;

  CommandResult reg =
      mervanto(laptop_.path(), {"register", "--email", " Alice@Example.ORG ", "--key", alice});
  ASSERT_EQ(reg.status, 0) << reg.err << relay_.log();
  EXPECT_NE(reg.out.find("\n\nFinish with:\n  mervanto verify CODE\n\n"), std::string::npos)
      << reg.out;
  EXPECT_TRUE(std::filesystem::exists(laptop_ / "config.json"));

  std::string code = relay_.codeFor("alice@example.org");
  ASSERT_FALSE(code.empty()) << relay_.log();
  CommandResult verify = mervanto(laptop_.path(), {"verify", code});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out,
            "You're registered as alice@example.org.\nSend a file with: mervanto send FILE --to "
            "EMAIL\n");
  std::string session = readFile(laptop_ / "session.json");

  CommandResult who = mervanto(laptop_.path(), {"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_TRUE(who.out.starts_with("Email   alice@example.org\nKey     " + alice.substr(0, 4) + " "))
      << who.out;
  EXPECT_NE(who.out.find("\nServer  " + relay_.url() + "\n"), std::string::npos) << who.out;
  EXPECT_EQ(who.out.find("Warning"), std::string::npos) << who.out;
  // The session from verify was still good: no new sign-in.
  EXPECT_EQ(readFile(laptop_ / "session.json"), session);

  // Another computer binds to the same account with the same key.
  CommandResult login =
      mervanto(desktop_.path(), {"login", "--email", "alice@example.org", "--key", "Alice"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(login.out.starts_with("Signed in as alice@example.org with key ")) << login.out;
  EXPECT_TRUE(std::filesystem::exists(desktop_ / "session.json"));

  // A key that is not the account's is refused by the relay; the computer
  // keeps its account.
  std::string other = gpg_.generate("Mallory <alice@example.org>").fingerprint;
  std::string desktopConfig = readFile(desktop_ / "config.json");
  CommandResult wrong =
      mervanto(desktop_.path(), {"login", "--email", "alice@example.org", "--key", other});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("mervanto: sign-in failed: ")) << wrong.err;
  EXPECT_EQ(readFile(desktop_ / "config.json"), desktopConfig);
  EXPECT_FALSE(std::filesystem::exists(desktop_ / "session.json"));

  CommandResult usage = mervanto(desktop_.path(), {"verify"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "mervanto: expected the code from your email: mervanto verify ABCD-EFGH\n"
            "Run `mervanto help` for usage.\n");
}

}  // namespace
}  // namespace mervanto::test
