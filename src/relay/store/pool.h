#pragma once
// The relay's connections to its database, shared by its workers. Each
// statement or transaction runs on a connection leased to it alone, so no
// transaction ever shares a connection with another, and workers wait for
// one another only when every connection is busy. Locks that last beyond
// one transaction (the sweeper's) are taken on the home connection, which
// is never leased for anything else and so keeps them.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

// Makes one more connection to the same database.
using ConnectionMaker = std::function<Result<std::unique_ptr<Database>>()>;

class ConnectionPool {
 public:
  // first is a connection made already. With size 1 (or no maker) it is the
  // only one: home and leases share it, one at a time. Otherwise it is the
  // home connection, and up to size connections for leases are made as
  // they are first needed.
  ConnectionPool(std::unique_ptr<Database> first, ConnectionMaker more, size_t size);
  ConnectionPool(ConnectionPool&&) noexcept;
  ~ConnectionPool();

  struct Shared;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), db_(o.db_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Database& operator*() const { return *db_; }
    Database* operator->() const { return db_; }

   private:
    friend class ConnectionPool;
    Lease(Shared* pool, Database* db) : pool_(pool), db_(db) {}
    Shared* pool_;
    Database* db_;
  };

  // A connection for one statement or transaction; unavailable when none
  // frees up in time or a new one cannot be made.
  Result<Lease> lease();
  // The home connection, for the session's locks.
  Result<Lease> home();

  size_t size() const { return size_; }
  std::string_view engine() const;

 private:
  static void giveBack(Shared& s, Database* db);

  std::unique_ptr<Shared> s_;
  size_t size_ = 1;
};

}  // namespace mervanto::relay
