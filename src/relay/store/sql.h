#pragma once
// What the storage needs of a SQL database, whichever engine holds it:
// prepared statements with bound parameters (never text pasted into SQL),
// rows read one at a time, transactions, and errors as values. Statements are
// written once with ?1, ?2... parameters; each engine takes them in its own
// form.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto::relay {

// One engine's prepared statement, behind Statement.
class StatementEngine {
 public:
  virtual ~StatementEngine() = default;
  virtual void bind(int index, std::string_view text) = 0;
  virtual void bind(int index, int64_t value) = 0;
  virtual void bindNull(int index) = 0;
  virtual Result<bool> step() = 0;
  virtual std::string text(int column) const = 0;
  virtual int64_t integer(int column) const = 0;
  virtual bool isNull(int column) const = 0;
};

class Statement {
 public:
  explicit Statement(std::unique_ptr<StatementEngine> engine) : engine_(std::move(engine)) {}

  // Parameters are numbered from 1, as in SQL's ?1, ?2...
  Statement& bind(int index, std::string_view text) {
    engine_->bind(index, text);
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    engine_->bind(index, value);
    return *this;
  }
  Statement& bindNull(int index) {
    engine_->bindNull(index);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step() { return engine_->step(); }
  // Runs the statement to its end, ignoring any rows.
  Result<> run();

  std::string text(int column) const { return engine_->text(column); }
  int64_t integer(int column) const { return engine_->integer(column); }
  bool isNull(int column) const { return engine_->isNull(column); }

 private:
  std::unique_ptr<StatementEngine> engine_;
};

// Names for the locks that hold across every relay sharing one database.
enum class SharedLock {
  writer,   // held by each transaction that writes, for its whole length
  sweeper,  // held by the one relay that is sweeping
};

class Database {
 public:
  virtual ~Database() = default;

  virtual Result<Statement> prepare(std::string_view sql) = 0;
  // Runs one or more statements that take no parameters (schema, pragmas).
  virtual Result<> exec(const char* sql) = 0;
  // Rows changed by the last INSERT, UPDATE or DELETE that ran to its end.
  virtual int64_t changes() const = 0;

  // Starts a transaction that writes. Writers take turns, across every
  // process on the database, so a transaction's reads stay true until it
  // commits.
  virtual Result<> begin() = 0;
  // Starts one whose commit need not be on disk when it returns. The log is
  // written in order, so the next commit that is durable makes it durable
  // too; a crash before that loses it. Only for a change whose loss is
  // harmless.
  virtual Result<> beginLazy() { return begin(); }
  virtual Result<> commit() { return exec("COMMIT"); }
  virtual Result<> rollback() { return exec("ROLLBACK"); }

  // Takes the named lock without waiting, until unlock; false when another
  // process holds it. A lock held by a process that died is free again.
  virtual Result<bool> tryLock(SharedLock which) = 0;
  virtual Result<> unlock(SharedLock which) = 0;
  // Whether this process is the database's only user (SQLite, under its
  // lock file): downloads recorded under any other owner number are then an
  // earlier run's, and over.
  virtual bool exclusive() const = 0;
  // Whether a relay that records no heartbeat (one from before heartbeats,
  // which held a session lock while it ran) has gone.
  virtual Result<bool> ownerGone(int64_t owner) = 0;

  // "sqlite" or "postgresql", for the schema and for messages.
  virtual std::string_view engine() const = 0;
};

}  // namespace mervanto::relay
