#include "relay/store/pool.h"

#include <chrono>

namespace mervanto::relay {
namespace {

// Longer than any statement may run (the database's statement timeout), so
// a wait that ends here means the relay has more work than connections.
constexpr auto kLeaseWait = std::chrono::seconds(10);

}  // namespace

struct ConnectionPool::Shared {
  std::mutex mu;
  std::condition_variable freed;
  ConnectionMaker more;
  std::unique_ptr<Database> home;  // separate from the leased ones when size > 1
  bool homeBusy = false;
  std::vector<std::unique_ptr<Database>> all;  // for leases
  std::vector<Database*> idle;
  size_t making = 0;  // connections being made, counted against the size
};

ConnectionPool::ConnectionPool(std::unique_ptr<Database> first, ConnectionMaker more, size_t size)
    : s_(std::make_unique<Shared>()), size_(std::max<size_t>(1, more ? size : 1)) {
  s_->more = std::move(more);
  if (size_ == 1) {
    s_->idle.push_back(first.get());
    s_->all.push_back(std::move(first));
  } else {
    s_->home = std::move(first);
  }
}

ConnectionPool::ConnectionPool(ConnectionPool&&) noexcept = default;
ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease::~Lease() {
  if (pool_) giveBack(*pool_, db_);
}

std::string_view ConnectionPool::engine() const {
  return s_->home ? s_->home->engine() : s_->all.front()->engine();
}

Result<ConnectionPool::Lease> ConnectionPool::lease() {
  std::unique_lock lock(s_->mu);
  const auto until = std::chrono::steady_clock::now() + kLeaseWait;
  for (;;) {
    if (!s_->idle.empty()) {
      Database* db = s_->idle.back();
      s_->idle.pop_back();
      return Lease(s_.get(), db);
    }
    if (s_->all.size() + s_->making < size_) break;
    if (!s_->freed.wait_until(lock, until, [&] {
          return !s_->idle.empty() || s_->all.size() + s_->making < size_;
        })) {
      return fail(Error(fmt::format("all {} database connections stayed busy for {} s", size_,
                                    std::chrono::seconds(kLeaseWait).count()),
                        ErrorKind::unavailable));
    }
  }
  // A new connection, made without holding the others up.
  ++s_->making;
  lock.unlock();
  auto made = s_->more();
  lock.lock();
  --s_->making;
  if (!made) {
    s_->freed.notify_one();
    return fail(made.error());
  }
  Database* db = made->get();
  s_->all.push_back(std::move(*made));
  return Lease(s_.get(), db);
}

Result<ConnectionPool::Lease> ConnectionPool::home() {
  if (!s_->home) return lease();
  std::unique_lock lock(s_->mu);
  if (!s_->freed.wait_for(lock, kLeaseWait, [&] { return !s_->homeBusy; })) {
    return fail(Error("the database's home connection stayed busy", ErrorKind::unavailable));
  }
  s_->homeBusy = true;
  return Lease(s_.get(), s_->home.get());
}

void ConnectionPool::giveBack(Shared& s, Database* db) {
  {
    std::lock_guard lock(s.mu);
    if (db == s.home.get()) {
      s.homeBusy = false;
    } else {
      s.idle.push_back(db);
    }
  }
  // Home and lease waiters share the condition: wake all, each rechecks.
  s.freed.notify_all();
}

}  // namespace mervanto::relay
