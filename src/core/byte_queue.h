#pragma once
// A bounded queue of bytes from one writing thread to one reading thread
// that lends its own buffer to both: the writer fills free space in place
// and commits it, the reader works on the bytes in place and consumes them,
// so nothing is copied on the way. A side that must wait says how much it
// waits for and is woken only once that much is there (or the other side
// has closed): a stream goes through with a few wake-ups per batch, not one
// per piece. Either side may close early; the other then sees the end, the
// writer's error (at once: what was not read yet is dropped, since the
// stream is broken) or a refused write, and never waits forever. Memory
// stays the capacity given, whatever passes through.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace mervanto {

class ByteQueue {
 public:
  explicit ByteQueue(size_t capacity);
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  size_t capacity() const { return bytes_.size(); }

  // Writer side. Waits until at least `want` bytes (at most a quarter of
  // the capacity) are free, then gives the free space that lies in one
  // piece: never empty, possibly less than `want` where the buffer wraps
  // around. Fails once the reader has closed.
  Result<std::span<uint8_t>> writable(size_t want = 1);
  // The first n bytes of the space writable() gave now hold data.
  void commit(size_t n);
  // Copies all of data in, waiting for room as needed.
  Result<> write(std::span<const uint8_t> data);
  // Ends the stream: the reader gets the end once it has read the rest, or
  // the error at once.
  void closeWrite(std::optional<Error> error = std::nullopt);

  // Reader side. Waits until at least `want` bytes (at most three quarters
  // of the capacity) are there, or the writer has closed, and gives how many
  // are there (0 only at the end), or the error the writer closed with. The
  // two bounds keep both sides from waiting on each other at once.
  Result<size_t> waitReadable(size_t want = 1);
  // Of the bytes there, those that lie in one piece (empty when none are).
  std::span<const uint8_t> readable();
  // The first n bytes of readable() are done with.
  void consume(size_t n);
  // Copies out up to buf.size() bytes, waiting for at least `want` (or the
  // end) first; 0 at the end.
  Result<size_t> read(std::span<uint8_t> buf, size_t want = 1);
  // No more reading: a waiting or later writable() fails.
  void closeRead();

  // Whether the writer has closed.
  bool writeClosed();
  // Whether a write failed because the reader had closed.
  bool writeRefused();

 private:
  std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;  // where the oldest byte is
  size_t used_ = 0;
  // What a waiting side waits for; 0 while it does not wait.
  size_t readerWants_ = 0, writerWants_ = 0;
  bool writerClosed_ = false, readerClosed_ = false, writeRefused_ = false;
  std::optional<Error> writeError_;
};

}  // namespace mervanto
