/*
 * Opens the SQLite storage and brings its tables up to date, runs groups of statements as one
 * transaction, and deletes what has expired. transaction() takes no lock itself; sweep() takes mu_
 * before calling it, which keeps other users of that lock out of the open transaction. The IDs
 * sweep() returns belong to rows already deleted and committed.
 */
#include "relay/storage.h"

namespace mervanto::relay {
namespace {

// Run at each open, so it must stay repeatable. IF NOT EXISTS leaves an existing table as it is,
// so a new column also needs its own ALTER in open(). The files table has no cascade: a user who
// sent or receives a stored file cannot be deleted.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  public_key TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  attempts_left INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS key_history (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  public_key TEXT NOT NULL,
  statement TEXT,
  old_signature TEXT,
  new_signature TEXT,
  replaced_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS key_history_user ON key_history(user_id);
CREATE TABLE IF NOT EXISTS challenges (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  nonce TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  sender_id INTEGER NOT NULL REFERENCES users(id),
  sender_fingerprint TEXT NOT NULL,
  recipient_id INTEGER NOT NULL REFERENCES users(id),
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  downloads_left INTEGER NOT NULL,
  max_downloads INTEGER NOT NULL,
  in_flight INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS files_recipient ON files(recipient_id);
CREATE INDEX IF NOT EXISTS files_sender ON files(sender_id);
CREATE INDEX IF NOT EXISTS files_expiry ON files(expires_at);
)sql";

}  // namespace

// The order matters: settings first, since foreign keys are switched on per connection, then
// tables, then the added column, which the last update reads. That update uses the old values on
// its right side, so 2 downloads left and 1 in flight become 3 and 0.
Result<std::unique_ptr<Storage>> Storage::open(const std::filesystem::path& file) {
  auto db = Database::open(file);
  if (!db) return fail(db.error());
  // WAL lets readers of other processes (a backup, sqlite3 on the command
  // line) work beside the server; FULL sync makes every commit durable.
  if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                        "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;");
      !r) {
    return fail(r.error());
  }
  if (auto r = db->exec(kSchema); !r) return fail(r.error());
  // Databases made before downloads were counted on delivery lack the column.
  if (auto has = db->exec("SELECT in_flight FROM files LIMIT 0"); !has) {
    // LIMIT 0 reads no rows but still needs the column to exist, so the probe's failure is the
    // sign to add it.
    if (auto r = db->exec("ALTER TABLE files ADD COLUMN in_flight INTEGER NOT NULL DEFAULT 0"); !r) {
      return fail(r.error());
    }
  }
  // Downloads that were in flight when the relay stopped were not delivered.
  if (auto r = db->exec("UPDATE files SET downloads_left = downloads_left + in_flight, "
                        "in_flight = 0 WHERE in_flight > 0");
      !r) {
    return fail(r.error());
  }
  return std::unique_ptr<Storage>(new Storage(std::move(*db)));
}

// IMMEDIATE takes the write lock at the start, so a busy database shows up before body has done
// any work. body undoes its changes by returning an error, and must not call transaction() again,
// as SQLite does not nest BEGIN.
Result<> Storage::transaction(const std::function<Result<>()>& body) {
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return r;
  Result<> r = body();
  if (!r) {
    (void)db_.exec("ROLLBACK");
    return r;
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
  if (auto c = db_.exec("COMMIT"); !c) {
    (void)db_.exec("ROLLBACK");
    return c;
  }
  return {};
}

// Expiry is inclusive: at now = 1000 a row with expires_at 1000 goes and one with 1001 stays. On
// failure the collected IDs are dropped, because the rollback has restored their rows.
Result<std::vector<std::string>> Storage::sweep(int64_t now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  auto r = transaction([&]() -> Result<> {
    auto files = db_.prepare("DELETE FROM files WHERE expires_at <= ?1 RETURNING id");
    if (!files) return fail(files.error());
    files->bind(1, now);
    for (;;) {
      auto row = files->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      gone.push_back(files->text(0));
    }
    // Codes go before users, so that a registration whose code expires in this sweep is removed in
    // the same one.
    static constexpr const char* kOthers[] = {
        "DELETE FROM challenges WHERE expires_at <= ?1",
        "DELETE FROM tokens WHERE expires_at <= ?1",
        "DELETE FROM codes WHERE expires_at <= ?1",
        // A registration whose code is gone can no longer be completed.
        "DELETE FROM users WHERE verified = 0 AND id NOT IN (SELECT user_id FROM codes)",
    };
    for (const char* sql : kOthers) {
      auto st = db_.prepare(sql);
      if (!st) return fail(st.error());
      // The users statement has no parameter; binding one would be an error that step() reports.
      if (std::string_view(sql).find("?1") != std::string_view::npos) st->bind(1, now);
      if (auto run = st->run(); !run) return run;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return gone;
}

}  // namespace mervanto::relay
