/*
 * Wraps SQLite's C handles in objects that free them and turns its result codes into Result
 * values. A Database prepares a Statement, which is bound, then stepped, and its columns are read
 * while a row is ready. Bind failures are kept and reported by the first step(), so binds can be
 * chained unchecked. Nothing here locks: the caller must keep two threads off one connection.
 */
#include "relay/sqlite.h"

#include <utility>

namespace mervanto::relay {

// Call it straight after the failure, since a later call on the same connection can replace the
// message. db is null when SQLite could not even allocate the handle.
Error sqliteError(sqlite3* db, std::string_view doing) {
  return errorf("{}: {}", doing, db ? sqlite3_errmsg(db) : "out of memory");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is left with a null handle, which its destructor may finalize without effect. A
// pending bind error moves along.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bindError_(std::move(other.bindError_)),
      bindFailed_(other.bindFailed_) {}

// SQLITE_TRANSIENT makes SQLite copy the text, so it may die after this call. Only the first
// failure is kept.
Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK && !bindFailed_) {
    bindFailed_ = true;
    bindError_ = sqliteError(db_, "binding a parameter");
  }
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && !bindFailed_) {
    bindFailed_ = true;
    bindError_ = sqliteError(db_, "binding a parameter");
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && !bindFailed_) {
    bindFailed_ = true;
    bindError_ = sqliteError(db_, "binding a parameter");
  }
  return *this;
}

Result<bool> Statement::step() {
  // Without this the query would run with the unbound parameter as NULL.
  if (bindFailed_) return fail(bindError_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, "running a query"));
}

Result<> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // The text is fetched before its length, as fetching may convert the value. NULL reads as an
  // empty string; isNull() tells them apart.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX: the owner serialises access with its own lock, which also keeps
  // a transaction's statements together.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, fmt::format("opening {}", path.string()));
    // A failed open can still leave a handle to close, and its message must be read first.
    sqlite3_close(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

// SQLite refuses to close while statements are open, so each Statement must be destroyed before
// its Database.
Database::~Database() { sqlite3_close(db_); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Compiles the first statement in sql only; text after it is ignored.
Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(sqliteError(db_, "preparing a query"));
  }
  return Statement(db_, stmt);
}

Result<> Database::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = errorf("running SQL: {}", msg ? msg : "unknown error");
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }

}  // namespace mervanto::relay
