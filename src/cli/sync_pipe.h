#pragma once
// A pipe in memory between two threads with no buffer of its own: each write
// waits until the reader has taken all of it, so the bytes move at the pace
// of the slower side and memory stays fixed. Either side may close early;
// the other then sees the end (with the writer's error, if it gave one) or a
// failed write, and never waits forever.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto {

class SyncPipe final : public openpgp::ByteSource {
 public:
  // Writer side.
  Result<> write(std::string_view data);
  // Ends the stream; a reader then gets the error, or the end when there is none.
  void closeWrite(std::optional<Error> error = std::nullopt);

  // Reader side.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // No more reads: a waiting or later write fails.
  void closeRead();
  // Whether a write failed because the reader had stopped.
  bool writeRefused();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string_view pending_;  // what the writer offers and waits on
  bool writerClosed_ = false, readerClosed_ = false, writeRefused_ = false;
  std::optional<Error> writeError_;
};

}  // namespace mervanto
