/*
 * Moves bytes between two threads through one ring guarded by mu_, with a condition variable for
 * each direction: readable_ wakes the reader, writable_ the writer. Closing a side sets its flag
 * under the same lock and wakes the other.
 */
#include "cli/transfer/bounded_pipe.h"

namespace mervanto {

BoundedPipe::BoundedPipe(size_t capacity) : ring_(capacity) {}

Result<> BoundedPipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    writable_.wait(lock, [&] { return !ring_.full() || readerClosed_; });
    if (readerClosed_) {
      writeRefused_ = true;
      return fail("the reading side has stopped");
    }
    // The reader sleeps only while the ring is empty, so only a put into an empty ring has to wake
    // it.
    bool wasEmpty = ring_.empty();
    data.remove_prefix(ring_.put(data));
    if (wasEmpty) readable_.notify_one();
  }
  return {};
}

void BoundedPipe::closeWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  writerClosed_ = true;
  writeError_ = std::move(error);
  readable_.notify_all();
}

Result<size_t> BoundedPipe::read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return !ring_.empty() || writerClosed_; });
  // Looked at before writeError_, so what is still in the ring after closeWrite is delivered
  // first.
  if (ring_.empty()) {
    if (writeError_) return Unexpected(*writeError_);
    return size_t{0};
  }
  size_t got = ring_.take(buf);
  writable_.notify_one();
  return got;
}

void BoundedPipe::waitReadable() {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return !ring_.empty() || writerClosed_; });
}

bool BoundedPipe::writeRefused() {
  std::lock_guard lock(mu_);
  return writeRefused_;
}

void BoundedPipe::closeRead() {
  std::lock_guard lock(mu_);
  readerClosed_ = true;
  writable_.notify_all();
}

}  // namespace mervanto
