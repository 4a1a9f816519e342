#pragma once
// A pipe in memory between two threads with a small ring buffer of its own:
// the writer copies in and waits only while the buffer is full, the reader
// takes all that is there (up to its own buffer) and waits only while it is
// empty. Pieces as small as gpg's 4 KiB writes are thus handed over in large
// batches, with few wake-ups, while memory stays fixed. Either side may close
// early; the other then sees the end (with the writer's error, if it gave
// one) or a failed write, and never waits forever.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "cli/transfer/byte_ring.h"
#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto {

class BoundedPipe final : public openpgp::ByteSource, public openpgp::ByteSink {
 public:
  explicit BoundedPipe(size_t capacity = 512 << 10);

  // Writer side: returns once all of data is in the buffer.
  Result<> write(std::string_view data);
  Result<> write(openpgp::ByteView data) override {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // Ends the stream; a reader then gets the error, or the end when there is none.
  void closeWrite(std::optional<Error> error = std::nullopt);

  // Reader side.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Waits until there is something to read or the writer has closed.
  void waitReadable();
  // No more reads: a waiting or later write fails.
  void closeRead();
  // Whether a write failed because the reader had stopped.
  bool writeRefused();

 private:
  std::mutex mu_;
  std::condition_variable readable_, writable_;
  ByteRing ring_;
  bool writerClosed_ = false, readerClosed_ = false, writeRefused_ = false;
  std::optional<Error> writeError_;
};

}  // namespace mervanto
