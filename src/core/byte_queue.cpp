/*
 * Passes bytes between two threads through one ring buffer. head_ and used_ are changed only under
 * the mutex, but the copying itself happens outside it: the writer touches only free bytes and the
 * reader only used ones. The order is writable() then commit() on one side, waitReadable(),
 * readable() and consume() on the other, and write() and read() loop over these steps.
 */
#include "core/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace mervanto {

ByteQueue::ByteQueue(size_t capacity) : bytes_(std::max<size_t>(capacity, 1)) {}

Result<std::span<uint8_t>> ByteQueue::writable(size_t want) {
  std::unique_lock lock(mu_);
  // With a capacity of 1024 the writer waits for at most 256 free bytes and the reader for at most
  // 768 used ones. A waiting writer thus means more than 768 are used, enough for any reader.
  want = std::clamp<size_t>(want, 1, std::max<size_t>(bytes_.size() / 4, 1));
  auto room = [&] { return bytes_.size() - used_; };
  if (room() < want && !readerClosed_) {
    writerWants_ = want;
    writable_.wait(lock, [&] { return room() >= want || readerClosed_; });
    writerWants_ = 0;
  }
  if (readerClosed_) {
    writeRefused_ = true;
    return fail("the reading side has stopped");
  }
  // consume() raises head_ and lowers used_ by the same n, so this position holds while the writer
  // fills the span unlocked. With 8 bytes, head_ 6 and used_ 1, tail is 7 and the span is one byte
  // long.
  size_t tail = (head_ + used_) % bytes_.size();
  return std::span(bytes_).subspan(tail, std::min(room(), bytes_.size() - tail));
}

void ByteQueue::commit(size_t n) {
  std::lock_guard lock(mu_);
  used_ += n;
  if (readerWants_ != 0 && used_ >= readerWants_) readable_.notify_one();
}

Result<> ByteQueue::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // Waiting for a good share of the buffer, not a byte, keeps a full
    // queue from waking the writer at every read.
    auto space = writable(std::min(data.size(), capacity() / 4));
    if (!space) return fail(space.error());
    size_t n = std::min(space->size(), data.size());
    std::memcpy(space->data(), data.data(), n);
    commit(n);
    data = data.subspan(n);
  }
  return {};
}

void ByteQueue::closeWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  writerClosed_ = true;
  writeError_ = std::move(error);
  readable_.notify_all();
}

Result<size_t> ByteQueue::waitReadable(size_t want) {
  std::unique_lock lock(mu_);
  want = std::clamp<size_t>(want, 1, std::max<size_t>(bytes_.size() / 4 * 3, 1));
  if (used_ < want && !writerClosed_) {
    readerWants_ = want;
    readable_.wait(lock, [&] { return used_ >= want || writerClosed_; });
    readerWants_ = 0;
  }
  if (writeError_) return Unexpected(*writeError_);
  return used_;
}

std::span<const uint8_t> ByteQueue::readable() {
  std::lock_guard lock(mu_);
  return std::span<const uint8_t>(bytes_).subspan(head_, std::min(used_, bytes_.size() - head_));
}

void ByteQueue::consume(size_t n) {
  std::lock_guard lock(mu_);
  head_ = (head_ + n) % bytes_.size();
  used_ -= n;
  if (writerWants_ != 0 && bytes_.size() - used_ >= writerWants_) writable_.notify_one();
}

Result<size_t> ByteQueue::read(std::span<uint8_t> buf, size_t want) {
  auto there = waitReadable(want);
  // Zero comes back only once the writer has closed and all is read.
  if (!there || *there == 0) return there;
  size_t got = 0;
  // At most two pieces: up to the end of the buffer, then from its start.
  while (got < buf.size()) {
    std::span<const uint8_t> piece = readable();
    if (piece.empty()) break;
    size_t n = std::min(piece.size(), buf.size() - got);
    std::memcpy(buf.data() + got, piece.data(), n);
    consume(n);
    got += n;
  }
  return got;
}

void ByteQueue::closeRead() {
  std::lock_guard lock(mu_);
  readerClosed_ = true;
  writable_.notify_all();
}

bool ByteQueue::writeClosed() {
  std::lock_guard lock(mu_);
  return writerClosed_;
}

bool ByteQueue::writeRefused() {
  std::lock_guard lock(mu_);
  return writeRefused_;
}

}  // namespace mervanto
