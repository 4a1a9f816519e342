#pragma once
// One stage of a stream (a hash, a file write) moved onto a thread of its
// own, so that the thread feeding it only copies. put() copies into a ring
// of a few batches, and the stage's thread works through it in place, a
// batch at a time. Either side sleeps only when it must: the stage while
// less than a batch is waiting (until the drain), the feeder while the ring
// has no room for a batch; so the stage never waits for a refill while there
// is work in the ring, and memory stays at the ring however fast either side
// is. Whichever side sleeps is woken once half the ring is ready for it, so
// that the faster side sleeps once per few batches rather than for each.
// The thread starts once half the ring is filled: a stream shorter than that
// runs its stage on the caller's thread, in drain().
//
// The copies and hand-overs cost CPU time that only spare cores repay: on
// a machine with fewer than four, the work runs in put(), on the caller's
// thread, with no copy and no ring.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/error.h"

namespace mervanto {

class SideStage {
 public:
  // Called with the bytes in order, in pieces of at most `batch`, from one
  // thread at a time. Once it has failed it is not called again.
  using Work = std::function<Result<>(std::span<const uint8_t>)>;

  // The ring holds at least four batches: with fewer, each side would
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
  // Runs the work over everything put and waits until it is done: its first
  // failure, if any.
  Result<> drain();

 private:
  void run();
  // The next piece to work on: at most a batch, and not across the ring's end.
  std::span<const uint8_t> nextPiece() const;
  // Runs the work on a piece and gives its room back; with mu_ held.
  void work(std::unique_lock<std::mutex>& lock);

  Work work_;
  bool ownThread_;
  size_t batch_, capacity_;
  std::unique_ptr<uint8_t[]> ring_;  // left untouched until written
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable filled_, emptied_;
  // Bytes put and bytes worked through since the start; the ring holds
  // [done_, put_) at their offsets modulo capacity_.
  uint64_t put_ = 0, done_ = 0;
  // The room a waiting feeder waits for (all of it, in a drain); 0 when
  // none waits.
  size_t wantedRoom_ = 0;
  bool draining_ = false, quit_ = false;
  std::optional<Error> failure_;
};

}  // namespace mervanto
