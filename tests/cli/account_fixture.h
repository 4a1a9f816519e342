#pragma once
// What the sign-in and account tests share: a GnuPG home that gpg finds
// through GNUPGHOME, a private configuration folder, the in-process relay,
// and helpers to make the application context and read the state files.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "account_server.h"
#include "cli/app.h"
#include "cli/store.h"
#include "runner_gnupg_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto::test {

class AccountTest : public ::testing::Test {
 protected:
  // Alice's key in the keyring and her account on the server.
  std::string aliceWithAccount() {
    std::string fpr = gnupg_.addKey("Alice <alice@example.org>");
    server_.addAccount("alice@example.org", fpr, gnupg_.exportPublic(fpr));
    return fpr;
  }

  // The application context for the test server, as the entry makes it.
  App makeApp() {
    auto app = newApp(server_.base(), out_);
    EXPECT_TRUE(app) << app.error().message();
    return std::move(*app);
  }

  mervanto::store files() const { return mervanto::store(config_.path().string()); }
  void writeConfig(const Config& c) { ASSERT_TRUE(files().save("config.json", c)); }
  void writeSession(const Session& s) { ASSERT_TRUE(files().save("session.json", s)); }

  std::optional<Config> storedConfig() const {
    if (!std::filesystem::exists(config_ / "config.json")) return std::nullopt;
    Config c;
    EXPECT_TRUE(files().load("config.json", c));
    return c;
  }
  std::optional<Session> storedSession() const {
    if (!std::filesystem::exists(config_ / "session.json")) return std::nullopt;
    Session s;
    EXPECT_TRUE(files().load("session.json", s));
    return s;
  }

  TempDir config_;
  ScopedEnv configDir_{"MERVANTO_CONFIG_DIR", config_.path().string()};
  ScopedEnv noServer_{"MERVANTO_SERVER", std::nullopt};
  ScopedEnv noGpg_{"MERVANTO_GPG", std::nullopt};
  GnupgHome gnupg_;
  AccountServer server_;
  std::ostringstream out_;
};

}  // namespace mervanto::test
