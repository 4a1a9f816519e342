#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "account_fixture.h"
#include "cli/format.h"
#include "cli/run.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::AccountTest;

TEST_F(AccountTest, RegisterStoresTheCleanedEmailAndDropsTheSession) {
  std::string alice = gnupg_.addKey("Alice <alice@example.org>");
  writeSession({server_.base(), "old@example.org", "OLD", "old", Time::now().add(kHour)});
  App app = makeApp();

  auto done =
      app.registerAccount({"--email", "  Alice@Example.ORG\t", "--key", "alice@example.org"});
  ASSERT_TRUE(done) << done.error().message();

  ASSERT_EQ(server_.paths(), std::vector<std::string>{"POST /api/register"});
  auto request = server_.requests()[0];
  EXPECT_EQ(request.authorization, "");
  EXPECT_EQ(request.body["email"], "alice@example.org");
  // The key goes exactly as gpg exported it.
  auto exported = GPG{"gpg"}.ExportPublic(alice);
  ASSERT_TRUE(exported);
  EXPECT_EQ(request.body["public_key"], *exported);

  auto config = storedConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Server, server_.base());
  EXPECT_EQ(config->Email, "alice@example.org");
  EXPECT_EQ(config->Fingerprint, alice);
  EXPECT_FALSE(storedSession());
  EXPECT_EQ(out_.str(), server_.registerMessage + "\nKey: " + groupFingerprint(alice) +
                            "\n\nFinish with:\n  mervanto verify CODE\n\n"
                            "Mervanto is in beta. By using it you agree to the terms at " +
                            server_.base() + "/terms\n");
}

TEST_F(AccountTest, ControlSequencesFromALyingServerAreShownEscaped) {
  // Clear the screen, retitle the window, a C1 CSI, DEL and a tab (a raw
  // 0x9b byte cannot travel in JSON text; the unit test of the escaping has it).
  std::string alice = gnupg_.addKey("Alice <alice@example.org>");
  server_.registerMessage = "Code sent\x1b[2J\x1b]0;pwned\x07 \xc2\x9b" "31m\x7f\ttab é";
  App app = makeApp();
  auto done = app.registerAccount({"--email", "alice@example.org", "--key", "alice@example.org"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(out_.str().starts_with(
      "Code sent\\x1b[2J\\x1b]0;pwned\\x07 \\u009b31m\\x7f\\x09tab é\nKey: "))
      << out_.str();

  // An error reply's sentence, wrapped by sign-in, is escaped the same way.
  server_.addAccount("alice@example.org", alice, gnupg_.exportPublic(alice));
  writeConfig({server_.base(), "alice@example.org", alice});
  server_.refuseTokens = "no\x1b[8m\nhidden";
  App again = makeApp();
  auto signedIn = again.signIn();
  ASSERT_FALSE(signedIn);
  EXPECT_EQ(signedIn.error().message(), "sign-in failed: no\\x1b[8m\\x0ahidden");
}

TEST_F(AccountTest, RegisterChecksTheKeysUserIds) {
  // A bare address in capitals still carries the email.
  std::string shouting = gnupg_.addKey("ALICE@EXAMPLE.ORG");
  {
    App app = makeApp();
    auto done = app.registerAccount({"--email", "alice@example.org", "--key", shouting});
    ASSERT_TRUE(done) << done.error().message();
  }

  std::string bob = gnupg_.addKey("Bob <bob@example.org>");
  fs::remove(config_ / "config.json");
  server_.clearRequests();
  App app = makeApp();
  auto done = app.registerAccount({"--email", "carol@example.org", "--key", bob});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "key " + groupFingerprint(bob) +
                                        " has no user ID for carol@example.org; add one with "
                                        "`gpg --quick-add-uid " +
                                        bob + " carol@example.org`");
  EXPECT_EQ(server_.paths(), std::vector<std::string>{});
  EXPECT_FALSE(storedConfig());
}

TEST_F(AccountTest, RegisterRefusedByTheServerChangesNothing) {
  std::string alice = aliceWithAccount();  // already registered and verified
  Config previous{server_.base(), "old@example.org", "OLD"};
  writeConfig(previous);
  writeSession({server_.base(), "old@example.org", "OLD", "old", Time::now().add(kHour)});
  App app = makeApp();
  auto done = app.registerAccount({"--email", "alice@example.org", "--key", alice});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "that email is already registered");
  EXPECT_EQ(storedConfig()->Email, "old@example.org");
  EXPECT_EQ(storedSession()->Token, "old");
}

TEST_F(AccountTest, VerifySendsTheCodeAsTypedAndOpensTheFirstSession) {
  std::string alice = gnupg_.addKey("Alice <alice@example.org>");
  {
    App app = makeApp();
    ASSERT_TRUE(app.registerAccount({"--email", "alice@example.org", "--key", alice}));
  }
  server_.code = "abcd-efgh";
  server_.clearRequests();
  out_.str("");
  App app = makeApp();
  auto done = app.verify({"abcd-efgh"});
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(server_.paths(),
            (std::vector<std::string>{"POST /api/auth/challenge", "POST /api/register/verify"}));
  auto verifyRequest = server_.requests()[1];
  EXPECT_EQ(verifyRequest.body["code"], "abcd-efgh");
  EXPECT_EQ(verifyRequest.body["email"], "alice@example.org");
  EXPECT_EQ(server_.signedTexts().size(), 1u);
  EXPECT_EQ(out_.str(),
            "You're registered as alice@example.org.\nSend a file with: mervanto send FILE --to "
            "EMAIL\n");
  auto session = storedSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Token, server_.tokens().back());
  EXPECT_EQ(session->Email, "alice@example.org");
  EXPECT_EQ(storedConfig()->Fingerprint, alice);

  // A wrong code is the server's word, and opens no session.
  fs::remove(config_ / "session.json");
  App again = makeApp();
  auto wrong = again.verify({"ABCD-EFGH"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "that code is wrong or has expired");
  EXPECT_FALSE(storedSession());
}

TEST_F(AccountTest, LoginBindsThisComputerAfterTheSignIn) {
  std::string alice = aliceWithAccount();
  writeSession({"https://old.example", "old@example.org", "OLD", "old", Time::now().add(kHour)});
  App app = makeApp();
  auto done = app.login({"--email", " ALICE@example.org ", "--key", "Alice"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(out_.str(),
            "Signed in as alice@example.org with key " + groupFingerprint(alice) + ".\n");
  auto config = storedConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Server, server_.base());
  EXPECT_EQ(config->Email, "alice@example.org");
  EXPECT_EQ(config->Fingerprint, alice);
  auto session = storedSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Token, server_.tokens().back());
  EXPECT_EQ(session->Email, "alice@example.org");
}

TEST_F(AccountTest, LoginWithAKeyTheAccountDoesNotHaveKeepsTheOldAccount) {
  aliceWithAccount();
  std::string other = gnupg_.addKey("Alice Again <alice@example.org>");
  Config previous{"https://old.example", "old@example.org", "OLD"};
  writeConfig(previous);
  writeSession({"https://old.example", "old@example.org", "OLD", "old", Time::now().add(kHour)});
  App app = makeApp();
  auto done = app.login({"--email", "alice@example.org", "--key", other});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "sign-in failed: the signature does not match your key");
  EXPECT_EQ(app.cfg.Email, "old@example.org");
  auto config = storedConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Server, previous.Server);
  EXPECT_EQ(config->Email, previous.Email);
  EXPECT_EQ(config->Fingerprint, previous.Fingerprint);
  EXPECT_FALSE(storedSession());

  // A key gpg cannot find changes nothing at all.
  writeSession({"https://old.example", "old@example.org", "OLD", "old", Time::now().add(kHour)});
  server_.clearRequests();
  App again = makeApp();
  auto missing = again.login({"--email", "alice@example.org", "--key", "nobody@example.org"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no private key in your GnuPG keyring matches \"nobody@example.org\"");
  EXPECT_TRUE(storedSession());
  EXPECT_EQ(server_.paths(), std::vector<std::string>{});
}

class WhoamiTest : public AccountTest {
 protected:
  WhoamiTest() { ::tzset(); }
  test::ScopedEnv tz_{"TZ", "EST5"};
};

TEST_F(WhoamiTest, ShowsTheAccountAndWarnsAboutAnotherKey) {
  std::string alice = gnupg_.addKey("Alice <alice@example.org>");
  // Two in the morning UTC is still the evening before at UTC-5.
  server_.addAccount("alice@example.org", alice, gnupg_.exportPublic(alice),
                     "2024-03-06T02:00:00Z");
  writeConfig({server_.base(), "alice@example.org", alice});
  std::string lines = "Email   alice@example.org\nKey     " + groupFingerprint(alice) +
                      "\nServer  " + server_.base() + "\nSince   Mar 5, 2024\n";
  {
    App app = makeApp();
    auto done = app.whoami({});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(out_.str(), lines);
    EXPECT_EQ(server_.requests().back().authorization, "Bearer " + server_.tokens().back());
  }

  // The session is reused: no new token, the file stays as it was.
  std::string before = test::readFile(config_ / "session.json");
  server_.meFingerprint = std::string(40, 'B');
  server_.clearRequests();
  out_.str("");
  App app = makeApp();
  auto done = app.whoami({"ignored"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(server_.paths(), std::vector<std::string>{"GET /api/me"});
  EXPECT_EQ(test::readFile(config_ / "session.json"), before);
  EXPECT_EQ(out_.str(), "Email   alice@example.org\nKey     " +
                            groupFingerprint(std::string(40, 'B')) + "\nServer  " + server_.base() +
                            "\nSince   Mar 5, 2024\n" +
                            "\nWarning: the server has a different key than this machine (" +
                            groupFingerprint(alice) + ").\n");
}

TEST_F(AccountTest, CommandLineMistakesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"register", "--email", "a@example.org"}, "register needs --email and --key"},
      {{"register", "--key", "K"}, "register needs --email and --key"},
      {{"register", "--email=", "--key", "K"}, "register needs --email and --key"},
      {{"login", "--email", "a@example.org"}, "login needs --email and --key"},
      {{"login"}, "login needs --email and --key"},
      {{"verify"}, "expected the code from your email: mervanto verify ABCD-EFGH"},
      {{"verify", "ABCD", "EFGH"}, "expected the code from your email: mervanto verify ABCD-EFGH"},
      {{"whoami", "--server", "x"}, "flag provided but not defined: -server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.want);
    std::vector<std::string> line = {"--server", server_.base()};
    line.insert(line.end(), c.args.begin(), c.args.end());
    auto r = run(line, out_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().isUsage());
  }
  EXPECT_EQ(server_.paths(), std::vector<std::string>{});
}

TEST_F(AccountTest, KeyRotateWithoutAnAccountSaysSoFirst) {
  // Not "no private key matches", nor the missing --new: the account is
  // what is missing.
  for (const Args& args : {Args{"--new", "nobody@example.org"}, Args{}}) {
    App app = makeApp();
    auto done = app.rotateKey(args);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with("no account set up here yet; "))
        << done.error().message();
  }
  EXPECT_EQ(server_.paths(), std::vector<std::string>{});
}

TEST_F(AccountTest, VerifyNeedsAnAccount) {
  App app = makeApp();
  auto done = app.verify({"ABCD-EFGH"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "no account set up here yet; run `mervanto --server " + server_.base() +
                  " register --email EMAIL --key KEY` first, or `mervanto --server " +
                  server_.base() +
                  " login --email EMAIL --key KEY` if you have one on another computer");
  EXPECT_FALSE(done.error().isUsage());
}

}  // namespace
}  // namespace mervanto
