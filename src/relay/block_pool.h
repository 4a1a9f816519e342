#pragma once
// Buffers of one size that outlive the requests that used them. A buffer
// freed at the end of each request goes back to the allocator, which may
// hand its pages back to the kernel; the next request then faults in and
// zeroes fresh pages for every 4 KiB it fills, which under load costs more
// than the copy into them. Kept per process, not per connection, and up to a
// bound, so idle connections hold none and a burst leaves at most the
// bound behind. Safe to use from any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace mervanto::relay {

class BlockPool {
 public:
  BlockPool(size_t blockBytes, size_t maxKept) : blockBytes_(blockBytes), maxKept_(maxKept) {}

  size_t blockBytes() const { return blockBytes_; }
  // A block of blockBytes(), its contents undefined.
  std::unique_ptr<char[]> take();
  // Keeps the block for a later take(), or frees it when enough are kept.
  // Only blocks of blockBytes() may come back.
  void give(std::unique_ptr<char[]> block);

 private:
  const size_t blockBytes_, maxKept_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> kept_;
};

}  // namespace mervanto::relay
