// The schema is created and upgraded by the relay at start, and a database
// upgraded by a newer relay is refused rather than misread.
#include "relay/store/schema.h"

#include <gtest/gtest.h>

#include "relay/store/postgres.h"
#include "relay/store/sqlite.h"
#include "relay/store/storage.h"
#include "support/temp_dir.h"
#include "test_store.h"

namespace mervanto::relay {
namespace {

std::unique_ptr<Database> openDatabase(const std::filesystem::path& dir) {
  std::string url = test::databaseFor(dir);
  auto db = url.empty() ? openSqlite(dir / "t.db") : openPostgres(url, "");
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

int64_t version(Database& db) {
  auto st = db.prepare("SELECT version FROM schema_version");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st ? st->integer(0) : -1;
}

TEST(SchemaTest, CreatedOnceAndANewerOneIsRefused) {
  mervanto::test::TempDir dir;
  auto db = openDatabase(dir.path());
  ASSERT_TRUE(migrate(*db)) << "first start";
  EXPECT_EQ(version(*db), 5);
  ASSERT_TRUE(migrate(*db)) << "second start: nothing to do";
  EXPECT_EQ(version(*db), 5);
  ASSERT_TRUE(db->exec("UPDATE schema_version SET version = 9"));
  auto refused = migrate(*db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the database is at schema version 9, newer than this relay knows (5); run a newer "
            "mervanto-relay");
}

// A relay.db from before versions were recorded, and before downloads in
// flight were recorded per relay: its tables stay, and a download that was
// in flight when that relay stopped is given back.
TEST(SqliteSchemaTest, AnUnversionedDatabaseIsUpgraded) {
  mervanto::test::TempDir dir;
  {
    auto old = openSqlite(dir / "relay.db").value();
    ASSERT_TRUE(old->exec(
        "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, fingerprint "
        "TEXT NOT NULL, public_key TEXT NOT NULL, verified INTEGER NOT NULL DEFAULT 0, created_at "
        "INTEGER NOT NULL);"
        "CREATE TABLE files (id TEXT PRIMARY KEY, sender_id INTEGER NOT NULL REFERENCES "
        "users(id), sender_fingerprint TEXT NOT NULL, recipient_id INTEGER NOT NULL REFERENCES "
        "users(id), size_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, downloads_left INTEGER NOT "
        "NULL, max_downloads INTEGER NOT NULL, in_flight INTEGER NOT NULL DEFAULT 0, expires_at "
        "INTEGER NOT NULL, created_at INTEGER NOT NULL);"
        "INSERT INTO users VALUES (1, 'a@x.org', 'FP', 'KEY', 1, 0);"
        "INSERT INTO files VALUES ('f1', 1, 'FP', 1, 5, '00', 0, 2, 2, 1000, 0);"));
  }
  auto storage = Storage::open(dir / "relay.db");
  ASSERT_TRUE(storage) << storage.error().message();
  auto f = (*storage)->fileById("f1", 10).value();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->downloadsLeft, 2);
  EXPECT_EQ((*storage)->accountByEmail("a@x.org").value()->fingerprint, "FP");
}

}  // namespace
}  // namespace mervanto::relay
