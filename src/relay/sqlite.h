#pragma once
// A thin RAII layer over SQLite: one open database, prepared statements with
// bound parameters (never text pasted into SQL), and errors as values.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto::relay {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1, as in SQL's ?1, ?2...
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bindNull(int index);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  Result<> run();

  std::string text(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Error bindError_;
  bool bindFailed_ = false;
};

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& path);
  ~Database();
  Database(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database& operator=(Database&&) = delete;

  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements that take no parameters (schema, pragmas).
  Result<> exec(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The database's own text for its last error, prefixed with what was tried.
Error sqliteError(sqlite3* db, std::string_view doing);

}  // namespace mervanto::relay
