#pragma once
// One stage of a stream (a hash, a file write) moved onto a thread of its
// own, so that the thread feeding it only copies. put() copies into a
// ByteQueue of a few batches, and the stage's thread works through it in
// place, a batch at a time, going on without sleeping while a batch is
// there; once it has to sleep it is woken when half the queue waits for it,
// so that a stage faster than its feeder sleeps once per few batches rather
// than for each. Memory stays at the queue however fast either side is. The
// thread starts once half the queue is filled: a stream shorter than that
// runs its stage on the caller's thread, in drain().
//
// The copies and hand-overs cost CPU time that only spare cores repay: on
// a machine with fewer than four, the work runs in put(), on the caller's
// thread, with no copy and no queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/byte_queue.h"
#include "core/error.h"

namespace mervanto {

class SideStage {
 public:
  // Called with the bytes in order, in pieces of at most `batch`, from one
  // thread at a time. Once it has failed it is not called again.
  using Work = std::function<Result<>(std::span<const uint8_t>)>;

  // The queue holds at least four batches: with fewer, each side would
  // wait for every batch of the other.
  explicit SideStage(Work work, size_t batch = 64 * 1024, size_t batches = 4);
  // The same, on a thread of its own or on the caller's, whatever the machine.
  SideStage(Work work, size_t batch, size_t batches, bool ownThread);
  // Waits for the piece in hand and drops the rest.
  ~SideStage();
  SideStage(const SideStage&) = delete;
  SideStage& operator=(const SideStage&) = delete;

  // Copies data in. Fails, from then on, once the work has failed (on bytes
  // put earlier).
  Result<> put(std::span<const uint8_t> data);
  // Ends the stream: runs the work over everything put and waits until it
  // is done. Gives the work's first failure, if any.
  Result<> drain();

 private:
  // Works through the queue until the stream ends, is dropped, or fails.
  void run();
  std::optional<Error> failure();

  Work work_;
  size_t batch_;
  std::optional<ByteQueue> queue_;  // only on a thread of its own
  uint64_t queued_ = 0;             // bytes put so far
  bool drained_ = false;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  std::optional<Error> failure_;
};

}  // namespace mervanto
