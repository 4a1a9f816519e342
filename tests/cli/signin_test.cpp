/*
 * Checks signing in: the text that is signed, the rule for reusing a stored session, and the whole
 * exchange against a test server. The first two are tested as plain functions on fixed values. The
 * rest put a config and often a session in the configuration folder, make an App and call signIn,
 * then compare the requests the server saw, the client's token and session.json. A full sign-in is
 * two requests, a challenge and then a token, while a session that fits needs none.
 */
#include "cli/signin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "account_fixture.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::AccountTest;

// Well formed as they stand: 32 and 64 lower-case hex digits. The malformed-challenge test spoils
// one or the other.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Time::add counts in a unit finer than a second, hence the factor. A negative s gives a time in
// the past.
Time inSeconds(int64_t s, const Time& now) { return now.add(s * kSecond); }

TEST(AuthMessage, FourLinesEachEndedByALineFeed) {
  // The server's address, port included, is part of the signed text, so a signature made for one
  // server does not fit another. The last line ends with a line feed too; leaving it out would
  // change what is signed.
  EXPECT_EQ(authMessage("http://127.0.0.1:8443", kId, kNonce),
            "mervanto-auth-v1\nhttp://127.0.0.1:8443\n" + kId + "\n" + kNonce + "\n");
}

TEST(SessionUsable, OnlyForThisServerAndAccountWithMoreThanAMinuteLeft) {
  // A fixed time makes the one-minute limit exact to the smallest unit.
  Time now = Time::fromUnix(1'700'000'000);
  Config account{"https://relay.example", "alice@example.org", "AAAA"};
  // The session that fits; the cases below differ from it in one field at a time.
  Session good{"https://relay.example", "alice@example.org", "AAAA", "tok", inSeconds(3600, now)};
  // The limit is strict: exactly 60 seconds left is too little, and one unit more is enough. A
  // session with no expiry is refused rather than taken as lasting for ever. Fingerprints are
  // compared exactly, so "aaaa" does not match "AAAA".
  struct Case {
    std::string name;
    Session session;
    bool usable;
  } cases[] = {
      {"an hour left", good, true},
      {"61 seconds left",
       {good.Server, good.Email, good.Fingerprint, "tok", inSeconds(61, now)},
       true},
      {"just over 60 seconds left",
       {good.Server, good.Email, good.Fingerprint, "tok", inSeconds(60, now).add(1)},
       true},
      {"60 seconds left",
       {good.Server, good.Email, good.Fingerprint, "tok", inSeconds(60, now)},
       false},
      {"expired", {good.Server, good.Email, good.Fingerprint, "tok", inSeconds(-5, now)}, false},
      {"no expiry", {good.Server, good.Email, good.Fingerprint, "tok", Time()}, false},
      {"empty token", {good.Server, good.Email, good.Fingerprint, "", good.ExpiresAt}, false},
      {"another server",
       {"https://other.example", good.Email, good.Fingerprint, "tok", good.ExpiresAt},
       false},
      {"same host, another port",
       {"https://relay.example:8443", good.Email, good.Fingerprint, "tok", good.ExpiresAt},
       false},
      {"another email",
       {good.Server, "bob@example.org", good.Fingerprint, "tok", good.ExpiresAt},
       false},
      {"another key", {good.Server, good.Email, "BBBB", "tok", good.ExpiresAt}, false},
      {"key in another case", {good.Server, good.Email, "aaaa", "tok", good.ExpiresAt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionUsable(c.session, account.Server, account, now), c.usable);
  }
}

TEST_F(AccountTest, FirstSignInSignsTheExactTextAndStoresTheAccountsSession) {
  std::string alice = aliceWithAccount();
  writeConfig({server_.base(), "alice@example.org", alice});
  // The token reply names someone else: the session must still record the
  // account's own email and key.
  server_.tokenReplyEmail = "mallory@example.org";
  server_.tokenReplyFingerprint = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  App app = makeApp();

  auto signedIn = app.signIn();
  ASSERT_TRUE(signedIn) << signedIn.error().message();

  EXPECT_EQ(server_.paths(),
            (std::vector<std::string>{"POST /api/auth/challenge", "POST /api/auth/token"}));
  auto requests = server_.requests();
  // The whole body is compared, so the challenge request may carry nothing but the email.
  EXPECT_EQ(requests[0].body, (Json{{"email", "alice@example.org"}}));
  // There is no token yet, so neither request may send an authorization header.
  for (const auto& r : requests) EXPECT_EQ(r.authorization, "") << r.path;
  // The server checked our signature over its own text, with its port.
  ASSERT_EQ(server_.signedTexts().size(), 1u);
  std::string text = server_.signedTexts()[0];
  EXPECT_TRUE(text.starts_with("mervanto-auth-v1\n" + server_.base() + "\n")) << text;
  EXPECT_NE(server_.base().find(":"), server_.base().rfind(":"));  // the port is in it

  ASSERT_EQ(server_.tokens().size(), 1u);
  EXPECT_EQ(app.client->token, server_.tokens()[0]);
  auto session = storedSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Server, server_.base());
  EXPECT_EQ(session->Email, "alice@example.org");
  EXPECT_EQ(session->Fingerprint, alice);
  EXPECT_EQ(session->Token, server_.tokens()[0]);
  EXPECT_EQ(session->ExpiresAt.rfc3339(), "2099-01-01T00:00:00Z");
}

TEST_F(AccountTest, StoredSessionIsReusedOnlyWhenItFits) {
  std::string alice = aliceWithAccount();
  // signIn goes by the real clock, so the times left here, 3600 and 30 seconds, keep well away
  // from the limit; the exact edge is tested in SessionUsable.
  Time now = Time::now();
  struct Case {
    std::string name;
    std::string server, email, fingerprint, token;
    int64_t secondsLeft;
    bool reused;
  } cases[] = {
      {"fits, an hour left", server_.base(), "alice@example.org", alice, "stored", 3600, true},
      {"another server", "http://127.0.0.1:1", "alice@example.org", alice, "stored", 3600, false},
      {"another key", server_.base(), "alice@example.org", std::string(40, 'A'), "stored", 3600,
       false},
      {"another email", server_.base(), "bob@example.org", alice, "stored", 3600, false},
      {"empty token", server_.base(), "alice@example.org", alice, "", 3600, false},
      {"less than a minute left", server_.base(), "alice@example.org", alice, "stored", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig({server_.base(), "alice@example.org", alice});
    // Written anew for each case, since a sign-in in the case before may have replaced it.
    writeSession({c.server, c.email, c.fingerprint, c.token, inSeconds(c.secondsLeft, now)});
    server_.clearRequests();
    App app = makeApp();
    auto signedIn = app.signIn();
    // A stored session that does not fit is no error: signIn goes on to get a new one.
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    auto session = storedSession();
    ASSERT_TRUE(session);
    if (c.reused) {
      // Reuse is decided locally, without asking the server whether the token still holds.
      EXPECT_EQ(server_.paths(), std::vector<std::string>{});
      EXPECT_EQ(app.client->token, "stored");
      EXPECT_EQ(session->Token, "stored");
    } else {
      EXPECT_EQ(server_.paths().size(), 2u);
      EXPECT_EQ(app.client->token, server_.tokens().back());
      // Replaced by the new session for this server and account.
      EXPECT_EQ(session->Token, server_.tokens().back());
      EXPECT_EQ(session->Server, server_.base());
      EXPECT_EQ(session->Email, "alice@example.org");
      EXPECT_EQ(session->Fingerprint, alice);
    }
  }
}

TEST_F(AccountTest, SessionFileThatIsALinkOrNotJsonIsIgnoredAndReplaced) {
  std::string alice = aliceWithAccount();
  writeConfig({server_.base(), "alice@example.org", alice});
  test::TempDir elsewhere;
  // A session that would fit, reached through a link: never read.
  mervanto::store(elsewhere.path().string())
      .save("session.json", Session{server_.base(), "alice@example.org", alice, "linked",
                                    inSeconds(3600, Time::now())});
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"link", [&] { fs::create_symlink(elsewhere / "session.json", config_ / "session.json"); }},
      {"not JSON", [&] { test::writeFile(config_ / "session.json", "{not json"); }},
      {"JSON of the wrong shape", [&] { test::writeFile(config_ / "session.json", "[1,2]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, as create_symlink fails if the name exists. On a link this
    // removes the link and not its target, and a missing file is no error.
    fs::remove(config_ / "session.json");
    c.make();
    server_.clearRequests();
    App app = makeApp();
    auto signedIn = app.signIn();
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    // Two requests show that the stored token was not used, even through the link, where the
    // session would have fitted.
    EXPECT_EQ(server_.paths().size(), 2u);
    // Saving must put a regular file in the link's place, not write through it.
    EXPECT_FALSE(fs::is_symlink(config_ / "session.json"));
    auto session = storedSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Token, server_.tokens().back());
  }
  // The link's target was left alone.
  Session target;
  // Had the save followed the link, the new token would be in this file.
  ASSERT_TRUE(mervanto::store(elsewhere.path().string()).load("session.json", target));
  EXPECT_EQ(target.Token, "linked");
}

TEST_F(AccountTest, MalformedChallengeIsRefusedBeforeAnythingIsSigned) {
  std::string alice = aliceWithAccount();
  writeConfig({server_.base(), "alice@example.org", alice});
  std::string upper = kId;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Length alone is not enough: the nonce with a line feed is 32 + 1 + 31 = 64 characters long,
  // and the ID starting with "g" is still 32. A line feed let through would add a line to the
  // signed text.
  struct Case {
    std::string name, id, nonce;
  } cases[] = {
      {"ID in upper case", upper, kNonce},
      {"ID of 31 characters", kId.substr(1), kNonce},
      {"ID with a line feed after it", kId + "\n", kNonce},
      {"ID that is not hex", "g" + kId.substr(1), kNonce},
      {"nonce of 63 characters", kId, kNonce.substr(1)},
      {"nonce of 65 characters", kId, kNonce + "0"},
      {"nonce with a line in it", kId, kNonce.substr(0, 32) + "\n" + kNonce.substr(33)},
      {"both empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.challengeOverride = {c.id, c.nonce};
    server_.clearRequests();
    App app = makeApp();
    // Were anything signed, this gpg would give another error.
    app.gpg.bin = "/nonexistent/gpg";
    auto signedIn = app.signIn();
    ASSERT_FALSE(signedIn);
    EXPECT_EQ(signedIn.error().message(), "the server sent a malformed sign-in challenge");
    // The exchange stops after the challenge, so no token request is sent.
    EXPECT_EQ(server_.paths(), std::vector<std::string>{"POST /api/auth/challenge"});
    EXPECT_FALSE(storedSession());
  }
}

TEST_F(AccountTest, SignInFailures) {
  std::string alice = aliceWithAccount();
  // Expired a minute ago, so signIn has to ask the server; a session that fits would be reused and
  // hide the failures below.
  Session old{server_.base(), "alice@example.org", alice, "old", inSeconds(-60, Time::now())};

  // A refused token request is wrapped; the server's error stays the cause.
  writeConfig({server_.base(), "alice@example.org", alice});
  writeSession(old);
  server_.refuseTokens = "the signature does not match your key";
  {
    App app = makeApp();
    auto signedIn = app.signIn();
    ASSERT_FALSE(signedIn);
    EXPECT_EQ(signedIn.error().message(), "sign-in failed: the signature does not match your key");
    // The search looks through the "sign-in failed" wrapping, so callers can still get at the
    // status.
    const Error* api = signedIn.error().find(ErrorKind::api);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status(), 401);
    EXPECT_EQ(app.client->token, "");
    // A failed sign-in leaves the stored session as it was.
    EXPECT_EQ(storedSession()->Token, "old");
  }
  // Tokens are granted again, so the failures that follow have causes of their own.
  server_.refuseTokens.reset();

  // An error reply to the challenge request comes back unchanged.
  writeConfig({server_.base(), "carol@example.org", alice});
  {
    App app = makeApp();
    auto signedIn = app.signIn();
    ASSERT_FALSE(signedIn);
    // No "sign-in failed: " in front here, unlike a refused token request.
    EXPECT_EQ(signedIn.error().message(), "no account for carol@example.org");
  }

  // gpg's failure comes back unchanged too.
  writeConfig({server_.base(), "alice@example.org", std::string(40, 'C')});
  {
    App app = makeApp();
    auto signedIn = app.signIn();
    ASSERT_FALSE(signedIn);
    // The email is known to the server, so the challenge arrives; signing fails because gpg has no
    // key with forty Cs as its fingerprint.
    EXPECT_TRUE(signedIn.error().message().starts_with("gpg: ")) << signedIn.error().message();
  }

  // Without an account nothing is asked of the server.
  fs::remove(config_ / "config.json");
  // Forgets the requests of the earlier attempts, so that the empty list below speaks for this
  // one.
  server_.clearRequests();
  {
    App app = makeApp();
    auto signedIn = app.signIn();
    ASSERT_FALSE(signedIn);
    // Both suggested commands name the server in use, so they can be run as printed.
    EXPECT_EQ(signedIn.error().message(),
              "no account set up here yet; run `mervanto --server " + server_.base() +
                  " register --email EMAIL --key KEY` first, or `mervanto --server " +
                  server_.base() +
                  " login --email EMAIL --key KEY` if you have one on another computer");
    EXPECT_EQ(server_.paths(), std::vector<std::string>{});
  }
}

TEST_F(AccountTest, SessionThatCannotBeStoredStillSignsInThisCommand) {
  std::string alice = aliceWithAccount();
  writeConfig({server_.base(), "alice@example.org", alice});
  App app = makeApp();
  // session.json as a folder: the state store cannot replace it.
  fs::create_directory(config_ / "session.json");
  // With something inside, the folder cannot be removed by a plain remove either, so saving is
  // bound to fail.
  fs::create_directory(config_ / "session.json" / "inside");
  auto signedIn = app.signIn();
  ASSERT_FALSE(signedIn);
  // The token is given to the client even though signIn reports the failed save. A caller may
  // therefore carry on after this error, and moving the save ahead of setting the token would
  // break that.
  EXPECT_EQ(app.client->token, server_.tokens().back());
}

}  // namespace
}  // namespace mervanto
