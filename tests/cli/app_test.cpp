#include "cli/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/run.h"
#include "core/version.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeServer, AcceptsCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://relay.example.org", "https://relay.example.org"},
      {"  HTTPS://Relay.Example.ORG:8443/api/v1/?x=1#top  ", "https://relay.example.org:8443"},
      {"https://relay.example.org///", "https://relay.example.org"},
      {"https://user:secret@relay.example.org/", "https://relay.example.org"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.4.5.6:99/x", "http://127.4.5.6:99"},
      {"http://[::1]:8443", "http://[::1]:8443"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
      {"HTTP://127.0.0.1", "http://127.0.0.1"},
      {"https://[2001:DB8::1]", "https://[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto r = normalizeServer(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(NormalizeServer, RefusesWithTheAddressAsGiven) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"relay.example.org", R"(server URL "relay.example.org" is not valid)"},
      {"localhost:8080", R"(server URL "localhost:8080" is not valid)"},
      {"ftp://relay.example.org", R"(server URL "ftp://relay.example.org" is not valid)"},
      {" ws://x ", R"(server URL " ws://x " is not valid)"},
      {"https://", R"(server URL "https://" is not valid)"},
      {"https://:443", R"(server URL "https://:443" is not valid)"},
      {"https://bad host", R"(server URL "https://bad host" is not valid)"},
      {"https://host:port", R"(server URL "https://host:port" is not valid)"},
      {"", R"(server URL "" is not valid)"},
      {"http://192.168.1.10:8080", "refusing to use plain HTTP for 192.168.1.10; use https://"},
      {"http://LOCALHOST:8080", "refusing to use plain HTTP for LOCALHOST; use https://"},
      {"http://relay.example.org",
       "refusing to use plain HTTP for relay.example.org; use https://"},
      {"http://[::ffff:10.0.0.1]", "refusing to use plain HTTP for ::ffff:10.0.0.1; use https://"},
      {"http://127.0.0.1.evil.org",
       "refusing to use plain HTTP for 127.0.0.1.evil.org; use https://"},
      {"http://localhost.evil.org",
       "refusing to use plain HTTP for localhost.evil.org; use https://"},
  };
  for (const auto& c : cases) {
    auto r = normalizeServer(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

class NewAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MERVANTO_CONFIG_DIR", (tmp / "cfg").string());
    env.unset("MERVANTO_SERVER");
    env.unset("MERVANTO_GPG");
  }
  void writeConfig(const std::string& text) {
    fs::create_directories(tmp / "cfg");
    test::writeFile(tmp / "cfg" / "config.json", text);
  }
  test::TempDir tmp;
  test::ScopedEnv env;
  std::ostringstream out;
};

TEST_F(NewAppTest, WithNothingStoredUsesTheDefaultAndCreatesNothing) {
  auto app = newApp("", out);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->server, kDefaultServer);
  EXPECT_EQ(app->client->base, kDefaultServer);
  EXPECT_EQ(app->client->token, "");
  EXPECT_EQ(app->cfg.Email, "");
  EXPECT_EQ(app->gpg.bin, "gpg");
  EXPECT_FALSE(fs::exists(tmp / "cfg"));
  app->printf("{} {}\n", "hello", 42);
  EXPECT_EQ(out.str(), "hello 42\n");
}

TEST_F(NewAppTest, ChoosesTheServerByPrecedence) {
  writeConfig(R"({"server":"https://stored.example"})");
  struct Case {
    const char* flag;
    const char* envServer;  // null: unset
    const char* server;
  } cases[] = {
      {"https://flag.example/", "https://env.example", "https://flag.example"},
      {"", "  https://env.example  ", "https://env.example"},
      {"", "   ", "https://stored.example"},  // blank counts as unset
      {"", nullptr, "https://stored.example"},
  };
  for (const auto& c : cases) {
    if (c.envServer) {
      env.set("MERVANTO_SERVER", c.envServer);
    } else {
      env.unset("MERVANTO_SERVER");
    }
    auto app = newApp(c.flag, out);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->server, c.server) << c.flag;
  }
}

TEST_F(NewAppTest, StopsOnBadFolderConfigOrServer) {
  env.set("MERVANTO_GPG", "  /opt/gnupg/bin/gpg \t");
  auto good = newApp("", out);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->gpg.bin, "/opt/gnupg/bin/gpg");

  writeConfig("{not json");
  auto bad = newApp("", out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "could not read " + (tmp / "cfg" / "config.json").string() + ": invalid JSON");
  ASSERT_NE(bad.error().cause(), nullptr);

  writeConfig("{}");
  auto server = newApp("ftp://x", out);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), R"(server URL "ftp://x" is not valid)");

  test::writeFile(tmp / "file", "");
  env.set("MERVANTO_CONFIG_DIR", (tmp / "file").string());
  auto folder = newApp("", out);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            (tmp / "file").string() +
                " must be a directory, not a link or file; Mervanto won't keep credentials there");
}

TEST_F(NewAppTest, RequireAccountChecksTheStoredAccountAndServer) {
  const std::string def = kDefaultServer;
  const std::string noAccountDefault =
      "no account set up here yet; run `mervanto register --email EMAIL --key KEY` first, or "
      "`mervanto login --email EMAIL --key KEY` if you have one on another computer";
  struct Case {
    std::string config;
    std::string flag;
    std::string message;  // empty: passes
  } cases[] = {
      {"{}", "", noAccountDefault},
      {R"({"email":"me@x.org"})", "", noAccountDefault},
      // Another server: the steps name it, or they would go to the default.
      {"{}", "https://b.example",
       "no account set up here yet; run `mervanto --server https://b.example register --email "
       "EMAIL --key KEY` first, or `mervanto --server https://b.example login --email EMAIL --key "
       "KEY` if you have one on another computer"},
      {R"({"email":"me@x.org","fingerprint":"AB"})", "https://any.example", ""},
      {R"({"server":"https://a.example","email":"me@x.org","fingerprint":"AB"})",
       "https://A.example/", ""},
      {R"({"server":"https://a.example","email":"me@x.org","fingerprint":"AB"})",
       "https://a.example:444",
       "your account is on https://a.example, not https://a.example:444; to use an account on "
       "https://a.example:444 here instead, run `mervanto --server https://a.example:444 login "
       "--email me@x.org --key KEY`"},
      {R"({"server":"https://a.example","email":"me@x.org","fingerprint":"AB"})", def,
       "your account is on https://a.example, not " + def + "; to use an account on " + def +
           " here instead, run `mervanto login --email me@x.org --key KEY`"},
  };
  for (const auto& c : cases) {
    writeConfig(c.config);
    auto app = newApp(c.flag, out);
    ASSERT_TRUE(app) << c.config;
    auto r = app->requireAccount();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.config << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.config;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_FALSE(r.error().isUsage());
    }
  }
}

TEST_F(NewAppTest, LinkOnAnotherServerNamesTheStepThatOpensIt) {
  struct Case {
    std::string config, link, message;  // message empty: passes
  } cases[] = {
      {R"({"server":"https://a.example","email":"me@x.org","fingerprint":"AB"})",
       "https://a.example/f/AbCdEfGhIjKlMnOpQrStUv", ""},
      {R"({"server":"https://a.example","email":"me@x.org","fingerprint":"AB"})",
       "AbCdEfGhIjKlMnOpQrStUv", ""},  // a bare ID names no server
      {R"({"server":"https://a.example","email":"me@x.org","fingerprint":"AB"})",
       " https://B.example/f/AbCdEfGhIjKlMnOpQrStUv/ ",
       "the link is for https://b.example, but your account is on https://a.example; to open it, "
       "sign in to your account there with `mervanto --server https://b.example login --email "
       "me@x.org --key KEY`"},
      // A second computer: login, on the link's server, not the default one.
      {"{}", "https://b.example/f/AbCdEfGhIjKlMnOpQrStUv",
       "the link is for https://b.example and no account is set up here yet; run `mervanto "
       "--server https://b.example register --email EMAIL --key KEY` first, or `mervanto "
       "--server https://b.example login --email EMAIL --key KEY` if you have one on another "
       "computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    writeConfig(c.config);
    auto app = newApp("https://a.example", out);
    ASSERT_TRUE(app);
    auto r = app->requireLinkServer(c.link);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace mervanto
