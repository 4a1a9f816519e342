// The administration verbs against the records and blob folder of a relay
// that is running, on SQLite and (second pass) PostgreSQL: what the lists
// show, and that a deletion takes the records and blobs it should and no
// others.
#include "relay/admin/admin.h"

#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace mervanto::relay::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a relay of its own on a temporary folder. The verbs run in the test's own process
// against that same folder, while HTTP requests show how the running relay sees the result. The
// fingerprints are short made-up texts, so no gpg is needed here.
class AdminTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared: the folder, the relay that works in it,
  // then the client. They are torn down in reverse, so the folder outlives the relay.
  AdminTest() : server(dir.path()), http(server.client()) {
    alice = accountWithToken(server.relay(), "alice@example.com", "AAAA");
    bob = accountWithToken(server.relay(), "bob@example.com", "BBBB");
    carol = accountWithToken(server.relay(), "carol@example.com", "CCCC");
  }

  // Uploads a body of the given number of 'x' characters as the token's owner and gives the new
  // file's ID. A refused upload is recorded as a failure but does not stop the test; the ID is
  // then whatever the answer held, or empty.
  std::string send(const std::string& token, const std::string& to, const std::string& fp,
                   size_t bytes, const std::string& downloads = "1") {
    Answer a = upload(http, token, {to, fp, "24", downloads, std::string(bytes, 'x')});
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body.value("id", "");
  }

  // For verbs that are expected to work. The error text is read only when the expectation fails,
  // because a result that succeeded has no error to ask for.
  std::string admin(std::vector<std::string> args) {
    auto out = tryAdmin(std::move(args));
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or("");
  }

  // Passes the relay's own clock, so server.advance() also moves the time by which the verbs judge
  // what has expired.
  Result<std::string> tryAdmin(std::vector<std::string> args) {
    return runAdminOn(dir.path(), std::move(args), server.relay().now());
  }

  // Adds --json itself, so callers give only the verb and its arguments. Output that does not
  // parse fails the test and comes back as a null value.
  Json adminJson(std::vector<std::string> args) {
    args.push_back("--json");
    auto j = parseJson(admin(std::move(args)));
    EXPECT_TRUE(j) << j.error().message();
    return j.value_or(Json());
  }

  // Searches every level under data/files for a file named by the ID, so the tests don't depend on
  // how blobs are spread over subfolders. The iterator throws if data/files itself is missing.
  bool blobExists(const std::string& id) {
    for (const auto& e : fs::recursive_directory_iterator(dir / "data/files")) {
      if (e.path().filename() == id) return true;
    }
    return false;
  }

  mervanto::test::TempDir dir;
  RunningRelay server;
  httplib::Client http;
  std::string alice, bob, carol;
};

TEST_F(AdminTest, ListsAccountsWithWhatEachHasStored) {
  // Two files from alice, 100 + 50 = 150 bytes, give the totals expected below.
  send(alice, "bob@example.com", "BBBB", 100);
  send(alice, "carol@example.com", "CCCC", 50);
  // Registered but never verified.
  ASSERT_TRUE(server.relay().storage().savePending(
      Account{0, "dave@example.com", "DDDD", "KEY", false, server.relay().now()}, "hash",
      server.relay().now(), server.relay().now() + 3600, 5));

  Json all = adminJson({"accounts"});
  // Three accounts from the fixture and dave. The indexes below count on the order alice, bob,
  // carol, dave, which is both alphabetical and the order they were added in.
  ASSERT_EQ(all.size(), 4u) << all.dump();
  EXPECT_EQ(all[0]["email"], "alice@example.com");
  EXPECT_EQ(all[0]["fingerprint"], "AAAA");
  EXPECT_EQ(all[0]["files_stored"], 2);
  EXPECT_EQ(all[0]["bytes_stored"], 150);
  EXPECT_EQ(all[0]["state"], "active");
  EXPECT_TRUE(all[0]["last_sign_in"].is_string()) << all[0].dump();
  EXPECT_TRUE(all[0]["created_at"].is_string());
  EXPECT_EQ(all[1]["email"], "bob@example.com");
  EXPECT_EQ(all[1]["files_stored"], 0) << "received files count against the sender";
  EXPECT_EQ(all[3]["email"], "dave@example.com");
  EXPECT_EQ(all[3]["state"], "unverified");
  EXPECT_TRUE(all[3]["last_sign_in"].is_null());

  std::string table = admin({"accounts"});
  // Finding EMAIL at position 0 of the first line means that the table opens with its header row.
  EXPECT_EQ(table.substr(0, table.find('\n')).find("EMAIL"), 0u) << table;
  EXPECT_NE(table.find("LAST SIGN-IN"), std::string::npos);
  EXPECT_NE(table.find("never"), std::string::npos) << table;

  // The leading space and the capital letters must be dropped before the lookup for this to find
  // alice.
  Json one = adminJson({"account", " Alice@Example.com"});
  EXPECT_EQ(one["bytes_stored"], 150);
  std::string shown = admin({"account", "alice@example.com"});
  EXPECT_NE(shown.find("files stored:  2 (150 bytes)"), std::string::npos) << shown;
  auto missing = tryAdmin({"account", "zed@example.com"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "there is no account for zed@example.com on this relay");
}

TEST_F(AdminTest, ListsFilesWithoutContentsByAccountAndLeavesOutExpiredOnes) {
  std::string toBob = send(alice, "bob@example.com", "BBBB", 100, "3");
  std::string toCarol = send(bob, "carol@example.com", "CCCC", 7);
  Json all = adminJson({"files"});
  ASSERT_EQ(all.size(), 2u);
  // The filter must drop bob's file to carol, in which alice has no part.
  Json mine = adminJson({"files", "--account", "alice@example.com"});
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["id"], toBob);
  EXPECT_EQ(mine[0]["sender"], "alice@example.com");
  EXPECT_EQ(mine[0]["recipient"], "bob@example.com");
  EXPECT_EQ(mine[0]["size_bytes"], 100);
  EXPECT_EQ(mine[0]["downloads_left"], 3);
  EXPECT_EQ(mine[0]["max_downloads"], 3);
  EXPECT_TRUE(mine[0]["expires_at"].is_string());
  EXPECT_FALSE(mine[0].contains("sha256"));
  // Bob is the recipient of one and the sender of the other.
  EXPECT_EQ(adminJson({"files", "--account", "bob@example.com"}).size(), 2u);

  std::string table = admin({"files"});
  EXPECT_NE(table.find(toCarol), std::string::npos);
  EXPECT_NE(table.find("3 of 3"), std::string::npos) << table;
  // The uploaded bodies are nothing but x, so a run of them in the table could only be contents.
  EXPECT_EQ(table.find("xxxx"), std::string::npos) << "contents are never shown";

  // The files were sent with "24" as their lifetime, so 25 hours on both are past it and the list
  // is empty.
  server.advance(std::chrono::hours(25));
  EXPECT_TRUE(adminJson({"files"}).empty());
}

TEST_F(AdminTest, DeletingAFileTakesItsRecordAndBlob) {
  // The two uploads are alike in sender, recipient and size, so only the ID can tell the verb
  // which one to remove.
  std::string gone = send(alice, "bob@example.com", "BBBB", 10);
  std::string kept = send(alice, "bob@example.com", "BBBB", 10);
  // Checked before the deletion, or the blob's absence afterwards would prove nothing.
  ASSERT_TRUE(blobExists(gone));
  EXPECT_EQ(admin({"delete-file", gone}), "");
  EXPECT_FALSE(blobExists(gone));
  EXPECT_TRUE(blobExists(kept));
  // Asked as bob, the recipient: the running relay must see the deletion without a restart.
  EXPECT_EQ(getJson(http, "/api/files/" + gone, bob).status, 404);
  EXPECT_EQ(getJson(http, "/api/files/" + kept, bob).status, 200);

  // Deleting twice is an error, not a silent success.
  auto again = tryAdmin({"delete-file", gone});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "there is no file " + gone + " on this relay");
  // An ID that names no record never reaches the blob store.
  EXPECT_FALSE(tryAdmin({"delete-file", "../relay.db"}));
  EXPECT_TRUE(fs::exists(dir / "data"));
}

TEST_F(AdminTest, DeletingAnAccountTakesItsSessionsAndEveryFileItSentOrReceived) {
  // One file alice sent, one she received and one she has no part in; only the last may survive.
  std::string sent = send(alice, "bob@example.com", "BBBB", 10);
  std::string received = send(carol, "alice@example.com", "AAAA", 10);
  std::string others = send(bob, "carol@example.com", "CCCC", 10);

  EXPECT_EQ(admin({"delete-account", "alice@example.com"}), "");
  EXPECT_FALSE(blobExists(sent));
  EXPECT_FALSE(blobExists(received));
  EXPECT_TRUE(blobExists(others));
  Json files = adminJson({"files"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], others);
  EXPECT_EQ(getJson(http, "/api/me", alice).status, 401);
  EXPECT_EQ(getJson(http, "/api/me", bob).status, 200);
  // Two answers in one: the outer result says the query worked, the inner one whether an account
  // was found.
  auto found = server.relay().storage().accountByEmail("alice@example.com");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "the email is free to register again";
  EXPECT_FALSE(tryAdmin({"delete-account", "alice@example.com"}));
}

TEST_F(AdminTest, DisablingEndsSessionsAndKeepsStoredFiles) {
  // Stored before the account is disabled, to show that disabling leaves files alone, unlike
  // delete-account.
  std::string toAlice = send(bob, "alice@example.com", "AAAA", 10);
  EXPECT_EQ(admin({"disable", "alice@example.com"}), "");
  EXPECT_EQ(adminJson({"account", "alice@example.com"})["state"], "disabled");
  EXPECT_EQ(getJson(http, "/api/me", alice).status, 401);
  EXPECT_TRUE(blobExists(toAlice));
  // Bob, the sender, can still look at the file while its recipient is disabled.
  EXPECT_EQ(getJson(http, "/api/files/" + toAlice, bob).status, 200);
  Answer refused = upload(http, bob, {"alice@example.com", "AAAA"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "recipient_disabled") << refused.raw;
  EXPECT_EQ(admin({"enable", "alice@example.com"}), "");
  EXPECT_EQ(adminJson({"account", "alice@example.com"})["state"], "active");
  // Enabling is enough for files to be sent again, to the same fingerprint as before.
  EXPECT_EQ(upload(http, bob, {"alice@example.com", "AAAA"}).status, 201);
  EXPECT_FALSE(tryAdmin({"disable", "zed@example.com"}));
}

// Mistakes on the command line are usage errors (status 2), each one line.
TEST(AdminOptions, MistakesAreOneLineUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row breaks one rule and otherwise gives what is needed to get as far as that rule's
  // check.
  const Case cases[] = {
      {{}, "admin needs a verb, like accounts or disable; see mervanto-relay admin --help"},
      {{"frobnicate", "--data", "d"},
       "unknown admin verb \"frobnicate\"; see mervanto-relay admin --help"},
      {{"disable", "--data", "d"}, "admin disable needs the EMAIL it acts on"},
      {{"accounts", "x@y.z", "--data", "d"}, "unexpected argument \"x@y.z\" after admin accounts"},
      {{"accounts"}, "say where the relay's records are: --data DIR or --database URL"},
      {{"accounts", "--data"}, "--data needs a value"},
      {{"accounts", "--data", "d", "--colour"},
       "unknown option --colour; see mervanto-relay admin --help"},
      {{"disable", "a@b.c", "--data", "d", "--json"},
       "--json goes with accounts, account and files, not disable"},
      {{"accounts", "--data", "d", "--account", "a@b.c"}, "--account goes with admin files"},
      {{"delete-file", "ID", "--database", "sqlite:/x.db"},
       "admin delete-file needs --data DIR, the relays' data folder, or their --blobs, to remove "
       "the stored files"},
      {{"accounts", "--data", "d", "--s3-timeout", "5"}, "--s3-timeout needs --blobs s3://..."},
      {{"accounts", "--database", "postgresql://u:secret@h/db"},
       "put the database password in MERVANTO_RELAY_DATABASE_PASSWORD or a pgpass file, not in "
       "--database"},
  };
  for (const Case& c : cases) {
    // The callback answers lookups by name, which is how a database password gets in without being
    // an argument.
    auto r = admin::parseAdmin(c.args, [](const char*) { return std::string(); });
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().isUsage()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Covers the --option=value spelling, and shows that files accepts --database without a data
  // folder, where delete-file does not.
  auto ok = admin::parseAdmin(
      {"files", "--account=Bob@Example.com", "--database", "sqlite:/x.db", "--json"},
      [](const char*) { return std::string("pw"); });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->verb, admin::Verb::files);
  EXPECT_EQ(ok->account, "bob@example.com");
  EXPECT_TRUE(ok->json);
  // No argument holds "pw", so it can only have come from the callback.
  EXPECT_EQ(ok->config.databasePassword, "pw");
}

}  // namespace
}  // namespace mervanto::relay::test
