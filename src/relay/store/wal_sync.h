#pragma once
// Group commit for a SQLite file in WAL mode. Its connections commit
// without syncing (synchronous=NORMAL): a commit is then only written into
// the log. Before anyone is told that a change is kept, the log is synced,
// and one fdatasync covers every commit written before it began, so commits
// that arrive while a sync runs share the next one instead of each waiting
// for a sync of its own behind the write lock.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "relay/fd.h"

namespace mervanto::relay {

class WalSync {
 public:
  // wal: the database's log file, DATABASE-wal.
  explicit WalSync(std::filesystem::path wal) : path_(std::move(wal)) {}
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // Notes a commit that has been written into the log; gives its number.
  uint64_t written();
  // Returns once every commit up to number upTo is on disk. A sync that
  // failed fails this and every later call: after a failed sync the kernel
  // may have dropped the pages it could not write, so a later sync that
  // succeeds would prove nothing.
  Result<> durable(uint64_t upTo);

 private:
  Result<> syncLog();

  std::mutex mu_;
  std::condition_variable synced_;
  uint64_t written_ = 0, durable_ = 0;
  bool syncing_ = false;
  std::optional<Error> broken_;
  const std::filesystem::path path_;
  Fd fd_;  // only touched by the one thread syncing
};

}  // namespace mervanto::relay
