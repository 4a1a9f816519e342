#include "relay/store/wal_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervanto::relay {

uint64_t WalSync::written() {
  std::lock_guard lock(mu_);
  return ++written_;
}

Result<> WalSync::durable(uint64_t upTo) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (broken_) return fail(*broken_);
    if (durable_ >= upTo) return {};
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This thread syncs for everyone: every commit written so far is in the
    // file before the sync starts, so the sync covers it.
    syncing_ = true;
    const uint64_t covered = written_;
    lock.unlock();
    Result<> r = syncLog();
    lock.lock();
    syncing_ = false;
    if (r) {
      durable_ = std::max(durable_, covered);
    } else {
      broken_ = r.error();
    }
    synced_.notify_all();
  }
}

Result<> WalSync::syncLog() {
  // The log keeps its file while any connection is open, but a file
  // removed under us (every connection closed once) must not be synced in
  // its place.
  struct stat st {};
  if (fd_.get() >= 0 && (::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0)) fd_ = Fd();
  if (fd_.get() < 0) {
    fd_ = Fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (fd_.get() < 0) return fail("opening {}: {}", path_.string(), strerror(errno));
  }
  if (::fdatasync(fd_.get()) != 0) {
    return fail("syncing {}: {}", path_.string(), strerror(errno));
  }
  return {};
}

}  // namespace mervanto::relay
