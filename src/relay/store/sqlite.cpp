#include "relay/store/sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/file.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "relay/fd.h"
#include "relay/secrets.h"
#include "relay/store/wal_sync.h"

namespace mervanto::relay {
namespace {

// The database's own text for its last error, prefixed with what was tried.
Error sqliteError(sqlite3* db, std::string_view doing) {
  return errorf("{}: {}", doing, db ? sqlite3_errmsg(db) : "out of memory");
}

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
      return fail(
          "another mervanto-relay is using {}; one relay process serves a SQLite "
          "database (use PostgreSQL for several)",
          path.string());
    }
    return fail("locking {}: {}", lockPath.string(), strerror(errno));
  }
  return fd;
}

// What the connections of one relay to one SQLite file share. SQLite lets
// one transaction write at a time; the relay's own writers queue on the gate
// and are woken in turn, where SQLite's busy wait would sleep and retry (the
// busy timeout remains for other processes, such as the administration
// verbs). Readers need no gate: under WAL they read beside the writer.
struct SqliteFile {
  explicit SqliteFile(std::filesystem::path db) : path(std::move(db)), log(walPath(path)) {}
  static std::filesystem::path walPath(const std::filesystem::path& db) {
    std::filesystem::path p = db;
    p += "-wal";
    return p;
  }
  std::filesystem::path path;
  std::mutex gate;
  // Commits sync through the log's group sync when the file is in WAL mode;
  // otherwise each commit syncs itself (synchronous=FULL).
  std::atomic<bool> groupCommit{false};
  WalSync log;
  Fd lock;  // the relay's hold on the file, let go with the last connection
};

// Runs SQL that takes no parameters on a connection; the first column of
// the last row it gives goes into answer, when asked for.
Result<> runSql(sqlite3* db, const char* sql, std::string* answer = nullptr) {
  auto keep = [](void* into, int columns, char** values, char**) {
    if (into && columns > 0 && values[0]) *static_cast<std::string*>(into) = values[0];
    return 0;
  };
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, keep, answer, &msg) != SQLITE_OK) {
    Error e = errorf("running SQL: {}", msg ? msg : "unknown error");
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

// A statement kept prepared on its connection, taken by one user at a time.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(sqlite3* db, std::shared_ptr<SqliteFile> file) : db_(db), file_(std::move(file)) {}
  ~SqliteDatabase() override {
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
    sqlite3_close(db_);
  }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  Result<Statement> prepare(std::string_view sql) override;

  // Outside a transaction the SQL commits by itself, so it takes the gate
  // and is made durable like any commit.
  Result<> exec(const char* sql) override {
    if (inTransaction()) return runSql(db_, sql);
    takeGate();
    Result<> ran = runSql(db_, sql);
    return endWrite(ran, true);
  }

  int64_t changes() const override { return sqlite3_changes64(db_); }

  // IMMEDIATE takes the write lock at once, so two writers never both read
  // and then collide at their first write.
  Result<> begin() override {
    takeGate();
    Result<> r = runSql(db_, "BEGIN IMMEDIATE");
    if (!r) leaveGate();
    return r;
  }
  Result<> beginLazy() override {
    Result<> r = begin();
    if (r) lazy_ = true;
    return r;
  }
  Result<> commit() override {
    Result<> r = runSql(db_, "COMMIT");
    // A commit that failed may leave the transaction open for a rollback.
    if (!r && inTransaction()) return r;
    // Lazy: the next durable commit's sync covers it.
    return endWrite(r, !std::exchange(lazy_, false));
  }
  Result<> rollback() override {
    Result<> r = runSql(db_, "ROLLBACK");
    lazy_ = false;
    leaveGate();
    return r;
  }

  // One process owns a SQLite file: its locks are never contended, and any
  // owner but this one is an earlier run that ended.
  Result<bool> tryLock(SharedLock) override { return true; }
  Result<> unlock(SharedLock) override { return {}; }
  bool exclusive() const override { return true; }
  Result<bool> ownerGone(int64_t) override { return true; }
  std::string_view engine() const override { return "sqlite"; }

  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // The gate is held by a connection for a transaction, or for a statement
  // that writes outside one, and counted: a statement inside either keeps it.
  void takeGate() {
    if (gateDepth_++ == 0) gate_ = std::unique_lock(file_->gate);
  }
  void leaveGate() {
    if (gateDepth_ > 0 && --gateDepth_ == 0) gate_ = {};
  }
  // A write that has ended (committed when ended is true): lets the next
  // writer in, then, when durable is asked for, waits until the commit is
  // on disk.
  Result<> endWrite(const Result<>& ended, bool durable) {
    const bool last = gateDepth_ == 1;
    const uint64_t mine = ended && last ? file_->log.written() : 0;
    leaveGate();
    if (!ended) return ended;
    if (!last || !durable || !file_->groupCommit) return {};
    return file_->log.durable(mine);
  }

 private:
  sqlite3* db_;
  std::shared_ptr<SqliteFile> file_;
  // The relay runs a few dozen statements over and over: each is compiled
  // once per connection rather than at every use (and not while a
  // transaction holds the gate).
  static constexpr size_t kCachedStatements = 128;
  std::unordered_map<std::string, CachedStatement> cache_;
  std::unique_lock<std::mutex> gate_;
  int gateDepth_ = 0;
  bool lazy_ = false;
};

class SqliteStatement final : public StatementEngine {
 public:
  SqliteStatement(SqliteDatabase& owner, sqlite3* db, sqlite3_stmt* stmt, CachedStatement* cached)
      : owner_(owner), db_(db), stmt_(stmt), cached_(cached) {}
  ~SqliteStatement() override {
    // A writing statement left before its end commits as it is reset.
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->inUse = false;
    } else {
      sqlite3_finalize(stmt_);
    }
    if (holdsGate_) (void)owner_.endWrite({}, true);  // a failed sync fails later commits too
  }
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
    // A statement that writes outside a transaction commits by itself: it
    // holds the gate from its first step to its end.
    if (!holdsGate_ && !sqlite3_stmt_readonly(stmt_) && !owner_.inTransaction()) {
      owner_.takeGate();
      holdsGate_ = true;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    Result<> ended;
    if (rc != SQLITE_DONE) ended = fail(sqliteError(db_, "running a query"));
    if (holdsGate_) {
      holdsGate_ = false;
      ended = owner_.endWrite(ended, true);
    }
    if (!ended) return fail(ended.error());
    return false;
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

  SqliteDatabase& owner_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  CachedStatement* cached_;  // null when the statement is this user's own
  Error bindError_;
  bool bindFailed_ = false;
  bool holdsGate_ = false;
};

Result<Statement> SqliteDatabase::prepare(std::string_view sql) {
  std::string key(sql);
  auto found = cache_.find(key);
  if (found != cache_.end() && !found->second.inUse) {
    found->second.inUse = true;
    return Statement(
        std::make_unique<SqliteStatement>(*this, db_, found->second.stmt, &found->second));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "preparing a query"));
  }
  // One in use already (a statement run inside another's rows) gets one of
  // its own.
  CachedStatement* cached = nullptr;
  if (found == cache_.end() && cache_.size() < kCachedStatements) {
    cached = &cache_.emplace(std::move(key), CachedStatement{stmt, true}).first->second;
  }
  return Statement(std::make_unique<SqliteStatement>(*this, db_, stmt, cached));
}

// One connection to the file, set up for the relay: commits written into
// the log and synced by the group sync when WAL is on; each commit synced
// by itself otherwise.
Result<std::unique_ptr<Database>> connect(const std::shared_ptr<SqliteFile>& file, bool create) {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which connections reading side by side would queue on; the
  // relay never reads them. Only possible before SQLite starts up.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  // NOMUTEX: a connection is used by one thread at a time (leased), and
  // transactions are kept apart by the gate and SQLite's own locks.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(file->path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, fmt::format("opening {}", file->path.string()));
    sqlite3_close(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  auto out = std::make_unique<SqliteDatabase>(db, file);
  // WAL lets readers (the other connections, a backup, sqlite3 on the
  // command line) work beside the writer.
  std::string mode;
  if (auto r = runSql(db, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL;", &mode); !r) {
    return fail(r.error());
  }
  file->groupCommit = mode == "wal";
  if (auto r = runSql(db, file->groupCommit ? "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                                            : "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
      !r) {
    return fail(r.error());
  }
  return std::unique_ptr<Database>(std::move(out));
}

Result<std::shared_ptr<SqliteFile>> openFile(const std::filesystem::path& path, SqliteUse use) {
  auto file = std::make_shared<SqliteFile>(path);
  if (use == SqliteUse::relay) {
    auto locked = lockDatabaseFile(path);
    if (!locked) return fail(locked.error());
    file->lock = std::move(*locked);
  }
  return file;
}

}  // namespace

Result<std::unique_ptr<Database>> openSqlite(const std::filesystem::path& path, SqliteUse use) {
  auto file = openFile(path, use);
  if (!file) return fail(file.error());
  return connect(*file, use == SqliteUse::relay);
}

Result<ConnectionPool> openSqlitePool(const std::filesystem::path& path, size_t size) {
  auto file = openFile(path, SqliteUse::relay);
  if (!file) return fail(file.error());
  auto first = connect(*file, true);
  if (!first) return fail(first.error());
  ConnectionMaker more = [file = *file]() { return connect(file, false); };
  return ConnectionPool(std::move(*first), std::move(more), size);
}

}  // namespace mervanto::relay
