// The real mervanto-relay program as end-to-end tests start it: on a free
// loopback port with --mail-dir, taking a registration through to a session,
// logging one line per request with no secret in it, and stopping cleanly.
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"

namespace mervanto::test {
namespace {

Json post(httplib::Client& c, const std::string& path, const Json& body, int& status) {
  auto r = c.Post(path.c_str(), body.dump(), "application/json");
  status = r ? r->status : -1;
  auto j = r ? parseJson(r->body) : Result<Json>(Json());
  return j ? *j : Json();
}

TEST(RelayProcess, RegistersThroughMailedCodeAndStopsCleanly) {
  TempDir dir;
  GpgHome gpg;
  GeneratedKey key = gpg.generate("Erin <erin@example.com>");
  RelayProcess relay(dir.path());
  httplib::Client http("127.0.0.1", relay.port());

  int status = 0;
  post(http, "/api/register", {{"email", "erin@example.com"}, {"public_key", key.publicKey}},
       status);
  ASSERT_EQ(status, 200) << relay.log();
  std::string code = relay.codeFor("erin@example.com");
  ASSERT_FALSE(code.empty());
  Json challenge = post(http, "/api/auth/challenge", {{"email", "erin@example.com"}}, status);
  ASSERT_EQ(status, 200);
  std::string id = challenge["challenge_id"], nonce = challenge["nonce"];
  std::string text = "mervanto-auth-v1\n" + relay.url() + "\n" + id + "\n" + nonce + "\n";
  std::string sig = gpg.detachSign(key.fingerprint, text);
  Json session = post(http, "/api/register/verify",
                      {{"email", "erin@example.com"}, {"code", code}, {"challenge_id", id},
                       {"signature", sig}},
                      status);
  ASSERT_EQ(status, 200) << session.dump();
  std::string token = session["token"];
  auto me = http.Get("/api/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  EXPECT_EQ(relay.stop(), 0);
  std::string log = relay.log();
  EXPECT_NE(log.find("POST /api/register 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/me 200"), std::string::npos) << log;
  for (const std::string& secret : {token, code, nonce, sig.substr(40, 20)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
  }
}

TEST(RelayProcess, BadOptionsGiveOneLineAndStatusTwo) {
  CommandResult r = runCommand({MERVANTO_RELAY_BIN, "--data", "/tmp/x", "--mail-dir", "/tmp/y"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mervanto-relay: --public-url is required; see --help\n");
  CommandResult help = runCommand({MERVANTO_RELAY_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--listen", "--public-url", "--data", "--mail-dir", "--smtp",
                             "--mail-from", "--tls-cert", "--tls-key", "--max-file-bytes",
                             "--max-ttl-hours", "--max-downloads", "--default-ttl-hours",
                             "--default-downloads"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace mervanto::test
