#pragma once
// A pipe in memory between two threads, over a byte queue of fixed size:
// the writer waits only while the buffer is full, the reader takes a full
// piece (or the end) at a time, and a writer that fills the queue's buffer
// in place copies nothing. Either side may close early; the other then sees
// the end (or the writer's error) or a failed write, and never waits
// forever.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/byte_queue.h"
#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto {

class BoundedPipe final : public openpgp::ByteSource, public openpgp::LendingSink {
 public:
  explicit BoundedPipe(size_t capacity = 256 << 10) : queue_(capacity) {}

  // Writer side: write returns once all of data is in the buffer.
  Result<> write(std::string_view data) { return write(openpgp::asBytes(data)); }
  Result<> write(openpgp::ByteView data) override { return queue_.write(data); }
  Result<std::span<uint8_t>> space(size_t want) override { return queue_.writable(want); }
  void commit(size_t n) override { queue_.commit(n); }
  // Ends the stream; a reader then gets the error, or the end when there is none.
  void closeWrite(std::optional<Error> error = std::nullopt) { queue_.closeWrite(std::move(error)); }

  // Reader side: waits until buf can be filled, or the stream has ended.
  Result<size_t> read(std::span<uint8_t> buf) override { return queue_.read(buf, buf.size()); }
  // Waits until the buffer is mostly full or the writer has closed.
  void waitFilled() { (void)queue_.waitReadable(queue_.capacity()); }
  // No more reads: a waiting or later write fails.
  void closeRead() { queue_.closeRead(); }
  // Whether a write failed because the reader had stopped.
  bool writeRefused() { return queue_.writeRefused(); }

 private:
  ByteQueue queue_;
};

}  // namespace mervanto
