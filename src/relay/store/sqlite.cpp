#include "relay/store/sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/file.h>

#include <utility>

#include "relay/fd.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace {

// The database's own text for its last error, prefixed with what was tried.
Error sqliteError(sqlite3* db, std::string_view doing) {
  return errorf("{}: {}", doing, db ? sqlite3_errmsg(db) : "out of memory");
}

class SqliteStatement final : public StatementEngine {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void bind(int index, std::string_view text) override {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void bind(int index, int64_t value) override { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bindNull(int index) override { check(sqlite3_bind_null(stmt_, index)); }

  Result<bool> step() override {
    if (bindFailed_) return fail(bindError_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqliteError(db_, "running a query"));
  }

  std::string text(int column) const override {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t integer(int column) const override { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const override {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK && !bindFailed_) {
      bindFailed_ = true;
      bindError_ = sqliteError(db_, "binding a parameter");
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Error bindError_;
  bool bindFailed_ = false;
};

// One relay process per SQLite file: a second one would take the first's
// downloads in flight for abandoned and give them back, and would sweep and
// clean up beside it. The lock is taken on a file of its own beside the
// database, before the database is opened, and lasts as long as the
// process's connection. The file is opened for writing, which NFS needs to
// grant an exclusive lock.
Result<Fd> lockDatabaseFile(const std::filesystem::path& path) {
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail("opening {}: {}", lockPath.string(), strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail("another mervanto-relay is using {}; one relay process serves a SQLite "
                  "database (use PostgreSQL for several)",
                  path.string());
    }
    return fail("locking {}: {}", lockPath.string(), strerror(errno));
  }
  return fd;
}

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(sqlite3* db, Fd lock) : db_(db), lock_(std::move(lock)) {}
  ~SqliteDatabase() override { sqlite3_close(db_); }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  Result<Statement> prepare(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      return fail(sqliteError(db_, "preparing a query"));
    }
    return Statement(std::make_unique<SqliteStatement>(db_, stmt));
  }

  Result<> exec(const char* sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e = errorf("running SQL: {}", msg ? msg : "unknown error");
      sqlite3_free(msg);
      return fail(e);
    }
    return {};
  }

  int64_t changes() const override { return sqlite3_changes64(db_); }

  // IMMEDIATE takes the write lock at once, so two writers never both read
  // and then collide at their first write.
  Result<> begin() override { return exec("BEGIN IMMEDIATE"); }
  // The commit waits for no sync; the next FULL one syncs the log with it.
  Result<> beginLazy() override {
    if (auto r = exec("PRAGMA synchronous=NORMAL"); !r) return r;
    lazy_ = true;
    return begin();
  }
  Result<> commit() override { return endLazy(exec("COMMIT")); }
  Result<> rollback() override { return endLazy(exec("ROLLBACK")); }

  // One process owns a SQLite file: its locks are never contended, and any
  // owner but this one is an earlier run that ended.
  Result<bool> tryLock(SharedLock) override { return true; }
  Result<> unlock(SharedLock) override { return {}; }
  bool exclusive() const override { return true; }
  Result<bool> ownerGone(int64_t) override { return true; }
  std::string_view engine() const override { return "sqlite"; }

 private:
  Result<> endLazy(Result<> ended) {
    if (!lazy_) return ended;
    lazy_ = false;
    auto full = exec("PRAGMA synchronous=FULL");
    if (!ended) return ended;
    return full;
  }
  bool lazy_ = false;
  sqlite3* db_;
  Fd lock_;  // let go only after the destructor has closed the database
};

}  // namespace

Result<std::unique_ptr<Database>> openSqlite(const std::filesystem::path& path, SqliteUse use) {
  Fd lock;
  if (use == SqliteUse::relay) {
    auto locked = lockDatabaseFile(path);
    if (!locked) return fail(locked.error());
    lock = std::move(*locked);
  }
  sqlite3* db = nullptr;
  // NOMUTEX: the owner serialises access with its own lock, which also keeps
  // a transaction's statements together.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (use == SqliteUse::relay) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, fmt::format("opening {}", path.string()));
    sqlite3_close(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  auto out = std::make_unique<SqliteDatabase>(db, std::move(lock));
  // WAL lets readers of other processes (a backup, sqlite3 on the command
  // line) work beside the server; FULL sync makes every commit durable.
  if (auto r = out->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;");
      !r) {
    return fail(r.error());
  }
  return std::unique_ptr<Database>(std::move(out));
}

}  // namespace mervanto::relay
