// `mervanto-relay admin` as an operator runs it, beside a relay that is
// serving on the same SQLite database: its exit statuses, its one-line
// errors, and the log line of a change.
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "support/command.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

TEST(RelayAdmin, ChangesAReadyRelaySeesAndLogsThem) {
  TempDir dir;
  GpgHome gpg;
  GeneratedKey key = gpg.generate("erin@example.com");
  RelayProcess relay(dir.path());
  httplib::Client http("127.0.0.1", relay.port());
  Json body = {{"email", "erin@example.com"}, {"public_key", key.publicKey}};
  auto registered = http.Post("/api/register", body.dump(), "application/json");
  // The result is empty when no reply came, so it is tested before the status is read.
  ASSERT_TRUE(registered && registered->status == 200) << relay.log();
  std::string data = (dir / "data").string();
  auto admin = [&](std::vector<std::string> args) {
    // Each call is a new process, so whatever it changes can reach the relay only from outside
    // that relay's own memory.
    args.insert(args.begin(), {MERVANTO_RELAY_BIN, "admin"});
    return runCommand(args);
  };

  CommandResult list = admin({"accounts", "--data", data, "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto accounts = parseJson(list.out);
  ASSERT_TRUE(accounts && accounts->size() == 1) << list.out;
  // The mailed code was never entered, so the account exists but is still unverified.
  EXPECT_EQ((*accounts)[0]["state"], "unverified");

  CommandResult disabled = admin({"disable", "erin@example.com", "--data", data});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "");
  // The match ends at "(by ", leaving the name after it open.
  EXPECT_NE(disabled.err.find("Z admin: disabled account erin@example.com (by "), std::string::npos)
      << disabled.err;
  EXPECT_EQ(std::count(disabled.err.begin(), disabled.err.end(), '\n'), 1) << disabled.err;
  // The same body got 200 before, so disabling the account is what turns the answer into 403, with
  // no restart in between.
  auto again = http.Post("/api/register", body.dump(), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "the running relay sees the change at once";

  CommandResult missing = admin({"account", "zed@example.com", "--data", data});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mervanto-relay: there is no account for zed@example.com on this relay\n");
  // Status 2 marks a command line that lacks something it needs; the unknown account above was a
  // well-formed request that failed, hence 1.
  CommandResult wrong = admin({"disable", "--data", data});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "mervanto-relay: admin disable needs the EMAIL it acts on\n");
  // A wrong folder is an error, not a new empty database.
  TempDir elsewhere;
  CommandResult nowhere = admin({"accounts", "--data", elsewhere.path().string()});
  EXPECT_EQ(nowhere.status, 1);
  // SQLite creates a missing database file by default, so the exit status alone would not show
  // that the folder was left as it was.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "relay.db"));
  CommandResult help = admin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("delete-account EMAIL"), std::string::npos);
  // Stopped last, because the checks above need it serving; status 0 shows it still shuts down
  // normally after the changes made beside it.
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
}  // namespace mervanto::test
