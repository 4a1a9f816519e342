// Registration with an emailed code, sign-in by signed challenge, the account
// query, key rotation and refresh, and a user's key with its history, with
// keys and signatures made by the real gpg.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "openpgp/statement.h"
#include "relay/api/auth.h"
#include "relay_fixture.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "test_store.h"

namespace mervanto::relay::test {
namespace {

using mervanto::test::GeneratedKey;
using mervanto::test::GpgHome;

// Drives a running relay over HTTP with keys from a temporary gpg home. The helpers follow the
// steps of a user: registerKey() sends the key, code() reads the mail, verify() answers with the
// code and a signed challenge, and signIn() gets further tokens. account() does the first three in
// one call.
class AccountsTest : public ::testing::Test {
 protected:
  // The configuration is a parameter because the relay starts in this initializer list; a derived
  // fixture has no later chance to change it.
  explicit AccountsTest(RelayConfig config = {})
      : server(dir.path(), std::move(config)), http(server.client()) {}

  // Asks for a challenge for email and signs its text with fingerprint's key.
  std::pair<std::string, std::string> signedChallenge(const std::string& email,
                                                      const std::string& fingerprint,
                                                      const std::string& serverLine = "") {
    // A challenge is asked for on every call, so no two signatures made here share an ID or nonce.
    Answer c = postJson(http, "/api/auth/challenge", {{"email", email}});
    EXPECT_EQ(c.status, 200) << c.raw;
    std::string id = c.body.value("challenge_id", ""), nonce = c.body.value("nonce", "");
    // The signed text ties the server's URL, the challenge ID and the nonce together. An empty
    // serverLine means this relay's own URL; a test gives another one to get a signature meant for
    // a different server.
    std::string text = authMessage(serverLine.empty() ? server.url() : serverLine, id, nonce);
    return {id, gpg.detachSign(fingerprint, text)};
  }

  // Needs no signature: proof that the caller holds the key and reads the mailbox comes later, in
  // verify().
  Answer registerKey(const std::string& email, const GeneratedKey& key) {
    return postJson(http, "/api/register", {{"email", email}, {"public_key", key.publicKey}});
  }

  // Signs a fresh challenge each time, so repeated calls with a wrong code are judged on the code
  // and not on a used challenge.
  Answer verify(const std::string& email, const GeneratedKey& key, const std::string& code) {
    auto [id, sig] = signedChallenge(email, key.fingerprint);
    return postJson(http, "/api/register/verify",
                    {{"email", email}, {"code", code}, {"challenge_id", id}, {"signature", sig}});
  }

  // Reads the folder the relay's mail is written to. After a second registration it gives the
  // newer code, and for an address that got no mail an empty text; tests below count on both.
  std::string code(const std::string& email) {
    return mervanto::test::mailedCode(dir / "mail", email);
  }

  // A registered, verified account; gives its first token.
  std::string account(const std::string& email, const GeneratedKey& key) {
    // These are expectations, not assertions, since a helper that returns a value can't use
    // ASSERT_*. A failed step is recorded and the token may come back empty.
    EXPECT_EQ(registerKey(email, key).status, 200);
    Answer v = verify(email, key, code(email));
    EXPECT_EQ(v.status, 200) << v.raw;
    return v.body.value("token", "");
  }

  // The fingerprint is separate from the email so that a test can sign for an account with a key
  // that isn't its own.
  Answer signIn(const std::string& email, const std::string& fingerprint) {
    auto [id, sig] = signedChallenge(email, fingerprint);
    return postJson(http, "/api/auth/token", {{"challenge_id", id}, {"signature", sig}});
  }

  // Declared before the relay so that it is created first and removed last.
  mervanto::test::TempDir dir;
  RunningRelay server;
  httplib::Client http;
  GpgHome gpg;
};

TEST_F(AccountsTest, RegisterVerifyMeAndSignIn) {
  GeneratedKey alice = gpg.generate("Alice <alice@example.com>");
  Answer reg = registerKey("  Alice@Example.COM ", alice);
  ASSERT_EQ(reg.status, 200) << reg.raw;
  EXPECT_EQ(reg.body["fingerprint"], alice.fingerprint);
  EXPECT_NE(reg.body.value("message", "").find("alice@example.com"), std::string::npos);
  std::string mailed = code("alice@example.com");
  // Eight characters with a dash in the middle, like ABCD-EFGH.
  ASSERT_EQ(mailed.size(), 9u);

  // Typed in lower case, the code still works.
  std::string lower = mailed;
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Answer v = verify("alice@example.com", alice, lower);
  ASSERT_EQ(v.status, 200) << v.raw;
  EXPECT_EQ(v.body["email"], "alice@example.com");
  EXPECT_EQ(v.body["fingerprint"], alice.fingerprint);
  EXPECT_FALSE(v.body.value("expires_at", "").empty());

  Answer me = getJson(http, "/api/me", v.body["token"]);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["email"], "alice@example.com");
  EXPECT_EQ(me.body["fingerprint"], alice.fingerprint);
  EXPECT_TRUE(parseRFC3339(me.body.value("created_at", "")).has_value());

  Answer token = signIn("alice@example.com", alice.fingerprint);
  ASSERT_EQ(token.status, 200) << token.raw;
  // Signing in opens a further session with a token of its own; it doesn't hand out the one from
  // registration again.
  EXPECT_NE(token.body["token"], v.body["token"]);
  EXPECT_EQ(getJson(http, "/api/me", token.body["token"]).status, 200);
  // Tokens are stored hashed: the database never holds the token itself.
  std::string db = mervanto::test::readFile(dir / "data/relay.db") +
                   mervanto::test::readFile(dir / "data/relay.db-wal");
  // The -wal file is searched along with the database because SQLite keeps recent writes there
  // until a checkpoint, so the main file alone could miss them.
  EXPECT_EQ(db.find(std::string(token.body["token"])), std::string::npos);
  // The mailed code must not be readable in the database either.
  EXPECT_EQ(db.find(mailed), std::string::npos);
}

TEST_F(AccountsTest, SignInRefusals) {
  GeneratedKey alice = gpg.generate("alice@example.com");
  // Mallory's key exists only in the gpg home; it is not registered with the relay.
  GeneratedKey mallory = gpg.generate("mallory@example.com");
  account("alice@example.com", alice);

  struct Case {
    const char* name;
    // A function and not a ready-made body, so that the challenge is requested when the case's
    // turn comes. Built up front, the later challenges would already be stale once the expiry case
    // has moved the clock.
    std::function<Json()> body;
    int status;
    const char* code;
  };
  // An unsigned challenge, for the cases that spoil or leave out the signature themselves.
  auto challenge = [&] {
    Answer c = postJson(http, "/api/auth/challenge", {{"email", "alice@example.com"}});
    return std::make_pair(std::string(c.body["challenge_id"]), std::string(c.body["nonce"]));
  };
  const Case cases[] = {
      {"signed by another key",
       [&] {
         // The challenge is alice's and the text is right; the signing key is the one thing wrong.
         auto [id, sig] = signedChallenge("alice@example.com", mallory.fingerprint);
         return Json{{"challenge_id", id}, {"signature", sig}};
       },
       401, "bad_signature"},
      {"signed for another server line",
       [&] {
         // The right key signs, but over a text that names another server, so a signature
         // collected elsewhere can't be used here.
         auto [id, sig] = signedChallenge("alice@example.com", alice.fingerprint,
                                          "https://other.example");
         return Json{{"challenge_id", id}, {"signature", sig}};
       },
       401, "bad_signature"},
      {"challenge used twice",
       [&] {
         auto [id, sig] = signedChallenge("alice@example.com", alice.fingerprint);
         // The first use must succeed, so that the refusal afterwards is due to the reuse and
         // nothing else.
         EXPECT_EQ(postJson(http, "/api/auth/token", {{"challenge_id", id}, {"signature", sig}})
                       .status,
                   200);
         return Json{{"challenge_id", id}, {"signature", sig}};
       },
       401, "bad_challenge"},
      {"expired challenge",
       [&] {
         auto [id, sig] = signedChallenge("alice@example.com", alice.fingerprint);
         // Signed while the challenge was live and sent 301 seconds later. The relay still knows
         // the challenge, so the answer is challenge_expired and not bad_challenge.
         server.advance(std::chrono::seconds(301));
         return Json{{"challenge_id", id}, {"signature", sig}};
       },
       401, "challenge_expired"},
      {"unknown challenge",
       [&] { return Json{{"challenge_id", std::string(32, 'a')}, {"signature", "x"}}; }, 401,
       "bad_challenge"},
      {"signature that is not one",
       [&] {
         // A well-formed OpenPGP block of the wrong kind: a public key where the signature
         // belongs.
         auto [id, nonce] = challenge();
         return Json{{"challenge_id", id}, {"signature", alice.publicKey}};
       },
       401, "bad_signature"},
      {"no signature",
       [&] {
         // A missing signature is answered like a wrong one, with 401, while a member of the wrong
         // type below gets 400.
         auto [id, nonce] = challenge();
         return Json{{"challenge_id", id}};
       },
       401, "bad_signature"},
      {"members that are not text", [&] { return Json{{"challenge_id", 5}}; }, 400,
       "bad_request"},
      {"signed over SHA-1",
       [&] {
         // Key and text are both right and only the digest is SHA-1, which is why the answer is
         // weak_hash and not bad_signature.
         auto [id, nonce] = challenge();
         std::string text = authMessage(server.url(), id, nonce);
         return Json{{"challenge_id", id},
                     {"signature", gpg.detachSign(alice.fingerprint, text,
                                                  {"--digest-algo", "SHA1"})}};
       },
       401, "weak_hash"},
  };
  for (const Case& c : cases) {
    // The case's function runs here, just before its body is sent.
    Answer a = postJson(http, "/api/auth/token", c.body());
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body.value("error", ""), c.code) << c.name;
    // A refusal must not carry a token along with its error.
    EXPECT_FALSE(a.body.contains("token")) << c.name;
  }
  Answer unknown = postJson(http, "/api/auth/challenge", {{"email", "nobody@example.com"}});
  EXPECT_EQ(unknown.status, 404);
  // An empty token and one that was not issued are both refused.
  for (const char* token : {"", "made-up"}) {
    EXPECT_EQ(getJson(http, "/api/me", token).status, 401) << token;
  }
}

TEST_F(AccountsTest, SessionsExpire) {
  GeneratedKey alice = gpg.generate("alice@example.com");
  std::string token = account("alice@example.com", alice);
  // 23 hours after registration the session still works; one more hour makes 24, and by then it
  // has ended.
  server.advance(std::chrono::hours(23));
  EXPECT_EQ(getJson(http, "/api/me", token).status, 200);
  server.advance(std::chrono::hours(1));
  Answer late = getJson(http, "/api/me", token);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.body["error"], "bad_token");
}

TEST_F(AccountsTest, RegistrationRefusals) {
  GeneratedKey alice = gpg.generate("alice@example.com");
  GeneratedKey other = gpg.generate("someone@example.com");

  Answer noUid = registerKey("alice2@example.com", alice);
  EXPECT_EQ(noUid.status, 400);
  EXPECT_EQ(noUid.body["error"], "no_user_id");
  EXPECT_EQ(registerKey("alice@example.com", GeneratedKey{"", "not a key", ""}).body["error"],
            "bad_key");
  EXPECT_EQ(registerKey("not-an-email", alice).body["error"], "bad_email");

  ASSERT_EQ(registerKey("alice@example.com", alice).status, 200);
  // Kept for the rest of the test: it is tried with the wrong key, after too many attempts, and
  // against the code that replaces it.
  std::string good = code("alice@example.com");
  // A challenge signed by a key other than the registered one spends no attempt.
  auto [id, sig] = signedChallenge("alice@example.com", other.fingerprint);
  // The code is right and the signature is not, so this must answer 401 and leave the count of
  // attempts alone.
  Answer wrongKey = postJson(http, "/api/register/verify",
                             {{"email", "alice@example.com"}, {"code", good},
                              {"challenge_id", id}, {"signature", sig}});
  EXPECT_EQ(wrongKey.status, 401);

  // Five attempts in all. The first wrong code must report 4 left, which also proves that the 401
  // above used none up; the loop then goes on down to 1.
  for (int left = 4; left >= 1; --left) {
    Answer wrong = verify("alice@example.com", alice, "AAAA-AAAA");
    EXPECT_EQ(wrong.status, 400);
    // Without a final s, the text matches both "4 attempts" and "1 attempt".
    EXPECT_NE(wrong.body.value("message", "").find(std::to_string(left) + " attempt"),
              std::string::npos)
        << wrong.raw;
  }
  // The fifth wrong code uses up the last attempt, so the answer changes from 400 to 429.
  Answer fifth = verify("alice@example.com", alice, "AAAA-AAAA");
  EXPECT_EQ(fifth.status, 429);
  Answer tooLate = verify("alice@example.com", alice, good);
  EXPECT_EQ(tooLate.status, 429) << "the right code after too many attempts";
  // Registering again while the code is live buys no more guesses.
  Answer more = registerKey("alice@example.com", alice);
  EXPECT_EQ(more.status, 429) << more.raw;
  // The refusal must say when to try again.
  EXPECT_FALSE(more.headers.find("Retry-After") == more.headers.end());

  // Once the code expired, registering again mails a new code; it expires too.
  server.advance(std::chrono::minutes(61));
  ASSERT_EQ(registerKey("alice@example.com", alice).status, 200);
  std::string fresh = code("alice@example.com");
  EXPECT_NE(fresh, good);
  server.advance(std::chrono::minutes(61));
  // An expired code gets 410, apart from the 400 for a wrong one. The clock moved 61 minutes after
  // this code was mailed.
  Answer expired = verify("alice@example.com", alice, fresh);
  EXPECT_EQ(expired.status, 410) << expired.raw;

  // A third registration, verified in time, so that the checks below meet a verified account.
  ASSERT_EQ(registerKey("alice@example.com", alice).status, 200);
  ASSERT_EQ(verify("alice@example.com", alice, code("alice@example.com")).status, 200);
  // Once verified, nobody can register the email again with another key.
  GeneratedKey impostor = gpg.generate("Impostor <alice@example.com>");
  // The impostor's key does carry alice's email as a user ID, so the refusal is about the account
  // that exists and not about the key.
  Answer again = registerKey("alice@example.com", impostor);
  EXPECT_EQ(again.status, 409);
  // Sign-in checks against the registered key; a matching user ID on another key counts for
  // nothing.
  EXPECT_EQ(signIn("alice@example.com", impostor.fingerprint).status, 401);
}

TEST_F(AccountsTest, CodesAreReadAsTyped) {
  GeneratedKey alice = gpg.generate("alice@example.com");
  ASSERT_EQ(registerKey("alice@example.com", alice).status, 200);
  std::string mailed = code("alice@example.com");
  // Typos that cannot be a code spend no attempt.
  for (const char* typo : {"1234-5678", "ABCD-EFG", "ABCD-EFGHI", "AB--CDEFGH", "", "ABCD_EFGH"}) {
    // Among the typos are seven letters, nine letters, a doubled dash, nothing at all and an
    // underscore. The signature is good each time, so the code alone is refused.
    Answer a = verify("alice@example.com", alice, typo);
    EXPECT_EQ(a.status, 400) << typo;
    EXPECT_EQ(a.body.value("error", ""), "bad_code") << typo << ": " << a.raw;
  }
  // Well formed but wrong, so it counts. That 4 of 5 attempts are left shows that the six typos
  // before it used up none.
  Answer wrong = verify("alice@example.com", alice, "AAAA-AAAA");
  EXPECT_NE(wrong.body.value("message", "").find("4 attempts"), std::string::npos) << wrong.raw;

  // The mailed code in two other spellings: ABCD-EFGH would become "abcd efgh" in the first and
  // "ABCDEFGH" in the second.
  std::string lowerSpaced, bare;
  for (char ch : mailed) {
    if (ch == '-') {
      lowerSpaced += ' ';
      continue;
    }
    lowerSpaced += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bare += ch;
  }
  ASSERT_EQ(bare.size(), 8u);
  // Lower case, a space for the dash and spaces around it, all in one try.
  Answer v = verify("alice@example.com", alice, " " + lowerSpaced + " ");
  EXPECT_EQ(v.status, 200) << lowerSpaced << ": " << v.raw;

  // Alice's code has done its work by now, so the spelling without a dash needs a second
  // registration.
  GeneratedKey bob = gpg.generate("bob@example.com");
  ASSERT_EQ(registerKey("bob@example.com", bob).status, 200);
  std::string bobCode = code("bob@example.com");
  // Index 4 is the dash, after the first four characters.
  bobCode.erase(4, 1);
  EXPECT_EQ(verify("bob@example.com", bob, bobCode).status, 200) << bobCode;
}

TEST_F(AccountsTest, APendingKeyStaysUntilItsCodeExpires) {
  GeneratedKey alice = gpg.generate("alice@example.com");
  // Carries alice's email as its user ID, so the relay can't refuse it for lacking one.
  GeneratedKey mallory = gpg.generate("Mallory <alice@example.com>");
  ASSERT_EQ(registerKey("alice@example.com", alice).status, 200);
  std::string mailed = code("alice@example.com");
  // While a code is live, another key can't take the place of the pending one.
  Answer swap = registerKey("alice@example.com", mallory);
  EXPECT_EQ(swap.status, 409) << swap.raw;
  EXPECT_EQ(swap.body.value("error", ""), "registration_pending");
  // The refused swap must leave alice's registration and her code as they were.
  EXPECT_EQ(verify("alice@example.com", alice, mailed).status, 200);

  // An abandoned registration does not hold the email for ever.
  GeneratedKey carol = gpg.generate("carol@example.com");
  GeneratedKey carol2 = gpg.generate("Carol Two <carol@example.com>");
  ASSERT_EQ(registerKey("carol@example.com", carol).status, 200);
  server.advance(std::chrono::minutes(61));
  // 61 minutes later the first code has expired, and the same request that got 409 for alice is
  // accepted.
  ASSERT_EQ(registerKey("carol@example.com", carol2).status, 200);
  // Verified with the second key's signature, which shows that it replaced the first.
  EXPECT_EQ(verify("carol@example.com", carol2, code("carol@example.com")).status, 200);
}

TEST_F(AccountsTest, KeysWithoutAnEncryptionSubkeyAreRefused) {
  // The usage "sign,cert" gives a primary key and no subkey that can encrypt.
  gpg.mustRun({"--quick-gen-key", "signer@example.com", "ed25519", "sign,cert", "never"});
  std::string fpr;
  std::istringstream listing(gpg.mustRun({"--with-colons", "--list-keys", "signer@example.com"}));
  for (std::string line; std::getline(listing, line);) {
    // A colon listing writes the fingerprint as "fpr" and nine colons followed by 40 hex digits,
    // so it starts at offset 12. The first such line belongs to the primary key; later ones would
    // be for subkeys.
    if (line.rfind("fpr:", 0) == 0 && fpr.empty()) fpr = line.substr(12, 40);
  }
  // Stops here if the listing gave no whole fingerprint, since the expected message below is built
  // from it.
  ASSERT_EQ(fpr.size(), 40u);
  GeneratedKey signOnly{fpr, gpg.exportPublic(fpr), ""};
  Answer a = registerKey("signer@example.com", signOnly);
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.body.value("error", ""), "no_encryption_key");
  // The refusal gives the user the gpg command to run, with their own fingerprint filled in.
  EXPECT_NE(a.body.value("message", "").find("gpg --quick-add-key " + fpr + " cv25519 encr"),
            std::string::npos)
      << a.raw;
}

TEST(RegistrationLimitsTest, TooManyRegistrationsAndChallengesGet429) {
  mervanto::test::TempDir dir;
  // These tests don't use the fixture's default configuration: the limits are set low before the
  // relay starts, so that a few requests reach them.
  RelayConfig config;
  config.throttles.registerPerEmail = 2;
  config.throttles.registerPerAddress = 3;
  config.throttles.challengePerEmail = 2;
  config.throttles.challengePerAddress = 3;
  RunningRelay server(dir.path(), config);
  httplib::Client http = server.client();
  GpgHome gpg;
  GeneratedKey alice = gpg.generate("alice@example.com");
  // Sends alice's key whatever the email is. For bob that is a refusal of its own, which is why
  // the checks ask for "not 429" and not for success.
  auto reg = [&](const std::string& email) {
    return postJson(http, "/api/register", {{"email", email}, {"public_key", alice.publicKey}});
  };
  // Per email: the third registration for alice is refused, whatever it says.
  EXPECT_NE(reg("alice@example.com").status, 429);
  // Counts for the same email as the line before, despite the capital A.
  EXPECT_NE(reg("Alice@example.com").status, 429);
  Answer third = reg("alice@example.com");
  EXPECT_EQ(third.status, 429) << third.raw;
  auto retry = third.headers.find("Retry-After");
  ASSERT_NE(retry, third.headers.end());
  // The wait must be more than nothing and no longer than an hour, the time after which the test
  // finds the limit lifted.
  EXPECT_GT(std::stoll(retry->second), 0);
  EXPECT_LE(std::stoll(retry->second), 3600);
  // Per address: this one would be the fourth from 127.0.0.1.
  EXPECT_EQ(reg("bob@example.com").status, 429);
  server.advance(std::chrono::hours(1));
  // Bob's request was refused for the address alone, so it gets through once the earlier ones are
  // an hour old.
  EXPECT_NE(reg("bob@example.com").status, 429) << "the window moves on";

  auto challenge = [&](const std::string& email) {
    return postJson(http, "/api/auth/challenge", {{"email", email}}).status;
  };
  EXPECT_NE(challenge("x@example.com"), 429);
  EXPECT_NE(challenge("x@example.com"), 429);
  // The limit of 2 for this email is reached. The refused request still counts for the address,
  // where it is the third.
  EXPECT_EQ(challenge("x@example.com"), 429);
  // A new email, but the fourth request from the address, whose limit is 3.
  EXPECT_EQ(challenge("y@example.com"), 429);
}

TEST(RegistrationLimitsTest, AClientIsItsIPv4AddressOrItsSlash64) {
  mervanto::test::TempDir dir;
  RelayConfig config;
  config.throttles.challengePerAddress = 2;
  RunningRelay server(dir.path(), config);
  // Calls the function behind the endpoint directly, because requests made over HTTP from here
  // would all come from the same local address.
  auto challenge = [&](const std::string& address) {
    // No such account exists, so a request that passes the limits gets 404 and one that doesn't
    // gets 429.
    auto r = issueChallenge(server.relay(), address, "nobody@example.com");
    return r ? 200 : r.error().status;
  };
  struct Case {
    std::vector<std::string> oneClient;  // the last one is past the limit
    std::string neighbour;
  };
  const Case cases[] = {
      {{"198.51.100.7", "::ffff:198.51.100.7", "198.51.100.7"}, "198.51.100.8"},
      {{"2001:db8:7:1::1", "2001:db8:7:1:ffff:ffff:ffff:fffe", "2001:db8:7:1::1:0"},
       "2001:db8:7:2::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(challenge(c.oneClient[0]), 404) << c.oneClient[0];
    EXPECT_EQ(challenge(c.oneClient[1]), 404) << c.oneClient[1];
    // A different spelling or host part must not bring a new allowance, so the third request is
    // over the limit of 2.
    EXPECT_EQ(challenge(c.oneClient[2]), 429) << c.oneClient[2];
    // The neighbour is a client of its own and is not held back by the one just refused.
    EXPECT_EQ(challenge(c.neighbour), 404) << c.neighbour;
  }
}

TEST(RegistrationLimitsTest, RequestsWithoutAnEmailCountForNothing) {
  mervanto::test::TempDir dir;
  RelayConfig config;
  config.throttles.registerPerAddress = 2;
  config.throttles.challengePerAddress = 2;
  RunningRelay server(dir.path(), config);
  httplib::Client http = server.client();
  // Five rounds against a limit of 2: if these counted, the third would get 429 and not 400.
  for (int i = 0; i < 5; ++i) {
    std::string junk = "not an email " + std::to_string(i);
    EXPECT_EQ(postJson(http, "/api/register", {{"email", junk}, {"public_key", "x"}}).status, 400);
    EXPECT_EQ(postJson(http, "/api/auth/challenge", {{"email", junk}}).status, 400);
  }
  if (!onPostgres()) {
    // Zero keys means that no address is being counted at all, so requests like these can't fill
    // the table. The counters are looked at only when the tests don't run on PostgreSQL.
    EXPECT_EQ(server.relay().throttles().registerByAddress.keys(), 0u);
    EXPECT_EQ(server.relay().throttles().challengeByAddress.keys(), 0u);
  }
  // The address still has its whole allowance.
  for (int i = 0; i < 2; ++i) {
    // A new email each time, so that the limit per email has no part in the result.
    std::string email = "user" + std::to_string(i) + "@example.com";
    EXPECT_EQ(postJson(http, "/api/register", {{"email", email}, {"public_key", "x"}}).status, 400)
        << "a bad key, but not too many registrations";
    EXPECT_EQ(postJson(http, "/api/auth/challenge", {{"email", email}}).status, 404);
  }
  // The third challenge with a proper email is refused, which shows that the two in the loop did
  // count.
  EXPECT_EQ(postJson(http, "/api/auth/challenge", {{"email", "user@example.com"}}).status, 429);
}

TEST_F(AccountsTest, UnverifiedAccountsCannotSignIn) {
  GeneratedKey alice = gpg.generate("alice@example.com");
  ASSERT_EQ(registerKey("alice@example.com", alice).status, 200);
  // An unverified account is still given a challenge, as signedChallenge() expects; the refusal
  // comes when the signed answer is sent.
  Answer a = signIn("alice@example.com", alice.fingerprint);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["error"], "not_verified");
}

// Disabled by an administrator, while a sign-in was under way and a file
// was waiting for the account.
TEST_F(AccountsTest, DisabledAccountCannotSignInRegisterAgainOrBeSentFiles) {
  GeneratedKey aliceKey = gpg.generate("alice@example.com");
  GeneratedKey bobKey = gpg.generate("bob@example.com");
  std::string alice = account("alice@example.com", aliceKey);
  std::string bob = account("bob@example.com", bobKey);
  // Stored while alice is still active; the end of the test looks for it in bob's list.
  ASSERT_EQ(upload(http, bob, {"alice@example.com", aliceKey.fingerprint}).status, 201);
  // Signed before the account is disabled but not sent until afterwards.
  auto [started, startedSig] = signedChallenge("alice@example.com", aliceKey.fingerprint);

  // Works on the records of the running relay, so the requests that follow must notice the change
  // without a restart.
  ASSERT_TRUE(runAdminOn(dir.path(), {"disable", "alice@example.com"}, server.relay().now()));
  // Disabling ended the sign-in under way with its challenge...
  Answer ended =
      postJson(http, "/api/auth/token", {{"challenge_id", started}, {"signature", startedSig}});
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body.value("error", ""), "bad_challenge");
  // ...and one that was being handed out at that moment is refused too.
  Challenge racing{"0123456789abcdef0123456789abcdef", "alice@example.com", std::string(64, 'a'),
                   server.relay().now() + 60};
  // Put straight into storage, as if a request that read the account just before it was disabled
  // had stored its challenge just after. Removing challenges when disabling can't cover this, so
  // the token step has to check the account too.
  ASSERT_TRUE(server.relay().storage().addChallenge(racing));
  // A correct signature, so that the account's state is the one reason left to refuse.
  std::string racingSig = gpg.detachSign(
      aliceKey.fingerprint, authMessage(server.url(), racing.id, racing.nonce));
  auto refusedWith = [](const Answer& a, const char* code) {
    EXPECT_EQ(a.status, 403) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), code) << a.raw;
  };
  refusedWith(
      postJson(http, "/api/auth/token", {{"challenge_id", racing.id}, {"signature", racingSig}}),
      "account_disabled");
  refusedWith(postJson(http, "/api/auth/challenge", {{"email", "alice@example.com"}}),
              "account_disabled");
  // Neither the account's own key nor, in the next check, a new one with the same email is a way
  // around being disabled.
  refusedWith(registerKey("alice@example.com", aliceKey), "account_disabled");
  refusedWith(registerKey("alice@example.com", gpg.generate("Alice Two <alice@example.com>")),
              "account_disabled");
  refusedWith(upload(http, bob, {"alice@example.com", aliceKey.fingerprint}), "recipient_disabled");
  EXPECT_EQ(getJson(http, "/api/me", alice).status, 401) << "its sessions ended";
  // What was sent before stays, for its sender to see and revoke.
  EXPECT_EQ(getJson(http, "/api/files", bob).body["sent"].size(), 1u);

  ASSERT_TRUE(runAdminOn(dir.path(), {"enable", "alice@example.com"}, server.relay().now()));
  // Enabling needs no new registration or code: the same key signs in again, and files can be sent
  // to it.
  EXPECT_EQ(signIn("alice@example.com", aliceKey.fingerprint).status, 200);
  EXPECT_EQ(upload(http, bob, {"alice@example.com", aliceKey.fingerprint}).status, 201);
}

// Two domains, so that the refusal's wording with "or" between them is tested as well.
RelayConfig teamOnly() {
  RelayConfig c;
  c.allowEmailDomains = {"example.com", "team.example.org"};
  return c;
}

// Hands its configuration to the base fixture, whose constructor starts the relay.
class AccountsAllowListTest : public AccountsTest {
 protected:
  AccountsAllowListTest() : AccountsTest(teamOnly()) {}
};

TEST_F(AccountsAllowListTest, OnlyTheTeamsDomainsRegister) {
  // The second address shows that the domain is compared without regard to case.
  for (const char* email : {"ann@example.com", "Ben@Team.Example.ORG"}) {
    Answer a = registerKey(email, gpg.generate(email));
    EXPECT_EQ(a.status, 200) << email << ": " << a.raw;
  }
  GeneratedKey key = gpg.generate("eve@example.net");
  // Another domain, a subdomain of an allowed one, and a name that merely begins with an allowed
  // one. The list must match the whole domain, so all three are refused.
  for (const char* email : {"eve@example.net", "eve@sub.example.com", "eve@example.com.evil.org"}) {
    Answer a = registerKey(email, key);
    EXPECT_EQ(a.status, 403) << email;
    EXPECT_EQ(a.body.value("error", ""), "email_domain_not_allowed") << a.raw;
    EXPECT_EQ(a.body.value("message", ""),
              std::string(email) +
                  " can't be registered here: this relay registers only addresses at "
                  "example.com or team.example.org");
  }
  EXPECT_EQ(code("eve@example.net"), "") << "no mail goes out";
}

// Alice is registered with oldKey, and newKey carries her email but is unknown to the relay. Bob's
// session serves to look up her key as another user would.
class KeyChangeTest : public AccountsTest {
 protected:
  // The base fixture is complete before this body runs, so the relay and gpg are ready to create
  // both accounts.
  KeyChangeTest() {
    oldKey = gpg.generate("Alice <alice@example.com>");
    newKey = gpg.generate("Alice New <alice@example.com>");
    token = account("alice@example.com", oldKey);
    bobToken = account("bob@example.com", gpg.generate("bob@example.com"));
  }

  // Dated by the real clock and not the relay's, which is fine as long as these tests don't
  // advance the latter.
  std::string statement(const std::string& email, const std::string& from, const std::string& to) {
    return openpgp::transitionStatement(email, from, to, Time::now());
  }

  // A well-signed change from the old to the new key, dated when.
  Json dated(Time when) {
    // Both signatures are made over this same text, so the date is the one thing a caller can get
    // wrong with it.
    std::string t = openpgp::transitionStatement("alice@example.com", oldKey.fingerprint,
                                                 newKey.fingerprint, when);
    return change(t, gpg.detachSign(oldKey.fingerprint, t), gpg.detachSign(newKey.fingerprint, t),
                  newKey);
  }

  // Builds the whole request from parts that a test can spoil one at a time. The public key is
  // newKey's unless the caller changes it afterwards, and the challenge is requested fresh on each
  // call.
  Json change(const std::string& text, const std::string& oldSig, const std::string& newSig,
              const GeneratedKey& challengeSigner) {
    auto [id, sig] = signedChallenge("alice@example.com", challengeSigner.fingerprint);
    return Json{{"public_key", newKey.publicKey}, {"challenge_id", id},
                {"signature", sig},               {"transition_statement", text},
                {"old_signature", oldSig},        {"new_signature", newSig}};
  }

  // An empty tok still sends the Authorization header, with no token after "Bearer".
  Answer put(const Json& body, const std::string& tok) {
    return answer(http.Put("/api/key", {{"Authorization", "Bearer " + tok}}, body.dump(),
                           "application/json"));
  }

  GeneratedKey oldKey, newKey;
  std::string token, bobToken;
};

TEST_F(KeyChangeTest, RotationKeepsTheOldKeyWithItsTransition) {
  std::string text = statement("alice@example.com", oldKey.fingerprint, newKey.fingerprint);
  // A change takes four proofs: the statement signed by the old key, the same text signed by the
  // new one, a challenge signed by the new key, and a live session.
  Answer r = put(change(text, gpg.detachSign(oldKey.fingerprint, text),
                        gpg.detachSign(newKey.fingerprint, text), newKey),
                 token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["fingerprint"], newKey.fingerprint);

  // The session opened with the old key has ended; the new key signs in.
  EXPECT_EQ(getJson(http, "/api/me", token).status, 401);
  // The old key is refused although it was valid a moment ago; from here on the account's
  // challenges are checked with the new key.
  EXPECT_EQ(signIn("alice@example.com", oldKey.fingerprint).status, 401);
  Answer fresh = signIn("alice@example.com", newKey.fingerprint);
  ASSERT_EQ(fresh.status, 200);

  // %40 is an encoded @, so the relay must decode the path before it looks up the email. Other
  // tests here send a plain @.
  Answer k = getJson(http, "/api/users/alice%40example.com/key", bobToken);
  ASSERT_EQ(k.status, 200) << k.raw;
  EXPECT_EQ(k.body["fingerprint"], newKey.fingerprint);
  EXPECT_EQ(k.body["public_key"], newKey.publicKey);
  // The replaced key is kept along with the statement and signatures, so other users can check for
  // themselves that its owner approved the change.
  ASSERT_EQ(k.body["history"].size(), 1u);
  const Json& h = k.body["history"][0];
  EXPECT_EQ(h["fingerprint"], oldKey.fingerprint);
  EXPECT_EQ(h["public_key"], oldKey.publicKey);
  // The statement must come back exactly as it was sent, or the signatures over it would no longer
  // verify.
  EXPECT_EQ(h["transition"]["statement"], text);
  EXPECT_FALSE(std::string(h["transition"]["old_signature"]).empty());
}

TEST_F(KeyChangeTest, RotationRefusals) {
  // Carries alice's email but was not registered for her, so it can't vouch for a change.
  GeneratedKey stranger = gpg.generate("Stranger <alice@example.com>");
  std::string text = statement("alice@example.com", oldKey.fingerprint, newKey.fingerprint);
  // One valid text with both signatures, shared by the cases; most swap out a single part of it.
  std::string oldSig = gpg.detachSign(oldKey.fingerprint, text);
  std::string newSig = gpg.detachSign(newKey.fingerprint, text);
  struct Case {
    const char* name;
    // Run when the case's turn comes, so that each request carries a challenge of its own.
    std::function<Json()> body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"old signature missing", [&] { return change(text, "", newSig, newKey); }, 401,
       "bad_signature"},
      {"new signature missing", [&] { return change(text, oldSig, "", newKey); }, 401,
       "bad_signature"},
      {"new signature by the old key", [&] { return change(text, oldSig, oldSig, newKey); }, 401,
       "bad_signature"},
      {"old signature by another key",
       [&] { return change(text, gpg.detachSign(stranger.fingerprint, text), newSig, newKey); },
       401, "bad_signature"},
      {"signatures over another text",
       [&] {
         // Changed from text itself: a statement made a second later could,
         // once its last digit is flipped, equal text again.
         std::string other = text;
         // The third character from the end is the date's last digit. A 0 becomes 1 and anything
         // else becomes 0, so the text is sure to differ.
         other[other.size() - 3] = other[other.size() - 3] == '0' ? '1' : '0';
         return change(text, gpg.detachSign(oldKey.fingerprint, other), newSig, newKey);
       },
       401, "bad_signature"},
      {"challenge signed by the old key", [&] { return change(text, oldSig, newSig, oldKey); },
       401, "bad_signature"},
      {"statement for another email",
       [&] {
         // Both signatures are good and made over this text; the email it names is what doesn't
         // fit the account.
         std::string t = statement("bob@example.com", oldKey.fingerprint, newKey.fingerprint);
         return change(t, gpg.detachSign(oldKey.fingerprint, t),
                       gpg.detachSign(newKey.fingerprint, t), newKey);
       },
       400, "bad_statement"},
      {"statement naming another old key",
       [&] {
         // Names the stranger as the old key but is signed by the real one, so the relay must
         // compare the statement with the account and not just check signatures.
         std::string t = statement("alice@example.com", stranger.fingerprint, newKey.fingerprint);
         return change(t, gpg.detachSign(oldKey.fingerprint, t),
                       gpg.detachSign(newKey.fingerprint, t), newKey);
       },
       400, "bad_statement"},
      {"malformed statement", [&] { return change("hello\n", oldSig, newSig, newKey); }, 400,
       "bad_statement"},
      {"statement dated an hour ahead", [&] { return dated(Time::fromUnix(std::time(nullptr) + 3600)); },
       400, "clock_ahead"},
      {"statement dated 1970", [&] { return dated(Time::fromUnix(0)); }, 400, "bad_statement"},
      {"statement signed over SHA-1",
       [&] {
         // The old key's own signature over the right text, refused for its SHA-1 digest alone.
         return change(text, gpg.detachSign(oldKey.fingerprint, text, {"--digest-algo", "SHA1"}),
                       newSig, newKey);
       },
       401, "weak_hash"},
  };
  for (const Case& c : cases) {
    // The same session serves all the cases. A change that slipped through would end it, and the
    // cases after it would fail too.
    Answer a = put(c.body(), token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body.value("error", ""), c.code) << c.name;
  }
  // The same parts that a successful rotation uses, sent without a token.
  EXPECT_EQ(put(change(text, oldSig, newSig, newKey), "").status, 401) << "without a session";
  Json same = change(text, oldSig, newSig, newKey);
  // Offers the key the account already has. The signatures don't fit it either, but 409 shows that
  // this is noticed first.
  same["public_key"] = oldKey.publicKey;
  EXPECT_EQ(put(same, token).status, 409);
  // Nothing changed.
  Answer k = getJson(http, "/api/users/alice@example.com/key", bobToken);
  // Read back as bob: after all the refusals the old key is still current and the history is
  // empty.
  EXPECT_EQ(k.body["fingerprint"], oldKey.fingerprint);
  EXPECT_TRUE(k.body["history"].empty());
}

TEST_F(KeyChangeTest, RefreshTakesOnlyTheSameKey) {
  // Sends no session token; the signed challenge alone shows that the caller holds the key.
  auto refresh = [&](const GeneratedKey& key) {
    auto [id, sig] = signedChallenge("alice@example.com", key.fingerprint);
    return postJson(http, "/api/key/refresh",
                    {{"email", "alice@example.com"}, {"public_key", key.publicKey},
                     {"challenge_id", id}, {"signature", sig}});
  };
  // Another user ID changes the exported key but not its fingerprint, which is what a refresh is
  // for.
  gpg.mustRun({"--quick-add-uid", oldKey.fingerprint, "Alice Work <alice@work.example>"});
  GeneratedKey updated = oldKey;
  updated.publicKey = gpg.exportPublic(oldKey.fingerprint);
  Answer ok = refresh(updated);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  Answer k = getJson(http, "/api/users/alice@example.com/key", bobToken);
  EXPECT_EQ(k.body["public_key"], updated.publicKey);
  // The key is still the same one, so unlike a rotation this leaves no history entry.
  EXPECT_TRUE(k.body["history"].empty());

  // The new key names alice's email too, but its fingerprint differs; replacing a key takes the
  // transition statement of /api/key.
  Answer other = refresh(newKey);
  EXPECT_EQ(other.status, 409) << other.raw;
  EXPECT_EQ(getJson(http, "/api/users/alice@example.com/key", bobToken).body["fingerprint"],
            oldKey.fingerprint);
}

TEST_F(KeyChangeTest, UserKeyLookups) {
  // Without a session the key of an existing user isn't given out.
  EXPECT_EQ(getJson(http, "/api/users/alice@example.com/key").status, 401);
  Answer upper = getJson(http, "/api/users/ALICE@example.com/key", bobToken);
  EXPECT_EQ(upper.status, 200);
  // The answer gives the stored spelling of the email, not the one asked for.
  EXPECT_EQ(upper.body["email"], "alice@example.com");
  EXPECT_EQ(getJson(http, "/api/users/nobody@example.com/key", bobToken).status, 404);
}

}  // namespace
}  // namespace mervanto::relay::test
