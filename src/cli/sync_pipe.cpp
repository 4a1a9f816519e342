/*
 * Passes the writer's bytes to the reader without storing them: write leaves a view of its data in
 * pending_ and sleeps, and read copies from that view until it is empty, which lets write return.
 * Both sides share one mutex and one condition variable, so each wait tests its own condition.
 */
#include "cli/sync_pipe.h"

#include <algorithm>
#include <cstring>

namespace mervanto {

Result<> SyncPipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (data.empty()) return {};
  if (readerClosed_) {
    writeRefused_ = true;
    return fail("the reading side has stopped");
  }
  pending_ = data;
  changed_.notify_all();
  changed_.wait(lock, [&] { return pending_.empty() || readerClosed_; });
  // The view is dropped because the caller's data may be gone once write returns.
  if (!pending_.empty()) {
    pending_ = {};
    writeRefused_ = true;
    return fail("the reading side has stopped");
  }
  return {};
}

void SyncPipe::closeWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  writerClosed_ = true;
  writeError_ = std::move(error);
  changed_.notify_all();
}

Result<size_t> SyncPipe::read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !pending_.empty() || writerClosed_; });
  // Checked before writeError_, so offered bytes go out ahead of the error.
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    if (pending_.empty()) changed_.notify_all();
    return n;
  }
  if (writeError_) return Unexpected(*writeError_);
  return size_t{0};
}

bool SyncPipe::writeRefused() {
  std::lock_guard lock(mu_);
  return writeRefused_;
}

void SyncPipe::closeRead() {
  std::lock_guard lock(mu_);
  readerClosed_ = true;
  changed_.notify_all();
}

}  // namespace mervanto
