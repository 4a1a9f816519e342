/*
 * Hands out the block kept last, allocating only when none is kept.
 */
#include "relay/block_pool.h"

namespace mervanto::relay {

std::unique_ptr<char[]> BlockPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      auto b = std::move(kept_.back());
      kept_.pop_back();
      return b;
    }
  }
  return std::make_unique_for_overwrite<char[]>(blockBytes_);
}

void BlockPool::give(std::unique_ptr<char[]> block) {
  if (!block) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() >= maxKept_) return;  // freed on the way out
  // The full check above ensures maxKept_ is at least 1 here; reserving it once means later pushes
  // never reallocate.
  if (kept_.capacity() == 0) kept_.reserve(maxKept_);
  kept_.push_back(std::move(block));
}

}  // namespace mervanto::relay
