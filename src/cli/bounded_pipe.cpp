/*
 * Hands bytes from a writing thread to a reading thread through a ring of fixed size, with one
 * mutex guarding the offset, the fill count and the closing flags. A full ring blocks the writer
 * and an empty one the reader, until the other side moves data or closes. Bytes written before
 * closeWrite can still be read, and its error is reported only after them.
 */
#include "cli/bounded_pipe.h"

#include <algorithm>
#include <cstring>

namespace mervanto {

BoundedPipe::BoundedPipe(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

Result<> BoundedPipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    writable_.wait(lock, [&] { return used_ < ring_.size() || readerClosed_; });
    if (readerClosed_) {
      writeRefused_ = true;
      return fail("the reading side has stopped");
    }
    // Copy into the free space, which may wrap around the end once.
    size_t tail = (head_ + used_) % ring_.size();
    // With 8 slots, head_ 6 and used_ 1, tail is 7: one byte fits before the end, and the next
    // pass goes on at 0.
    size_t n = std::min(data.size(), std::min(ring_.size() - used_, ring_.size() - tail));
    std::memcpy(ring_.data() + tail, data.data(), n);
    bool wasEmpty = used_ == 0;
    used_ += n;
    data.remove_prefix(n);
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

// Returns 0 at the end of the stream, so callers must pass a non-empty buf to tell the end from a
// read of nothing.
Result<size_t> BoundedPipe::read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return used_ > 0 || writerClosed_; });
  if (used_ == 0) {
    if (writeError_) return Unexpected(*writeError_);
    return size_t{0};
  }
  size_t got = 0;
  // At most two copies: up to the end of the ring, then from its start.
  while (got < buf.size() && used_ > 0) {
    size_t n = std::min(buf.size() - got, std::min(used_, ring_.size() - head_));
    std::memcpy(buf.data() + got, ring_.data() + head_, n);
    head_ = (head_ + n) % ring_.size();
    used_ -= n;
    got += n;
  }
  writable_.notify_one();
  return got;
}

void BoundedPipe::waitReadable() {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return used_ > 0 || writerClosed_; });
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
