// The pool that keeps request buffers between requests: it hands back what
// it was given, and keeps no more than its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "relay/block_pool.h"

namespace mervanto::relay {
namespace {

TEST(BlockPool, ReusesGivenBlocksUpToItsBound) {
  BlockPool pool(4096, 2);
  std::vector<std::unique_ptr<char[]>> blocks;
  std::set<const char*> given;
  for (int i = 0; i < 3; ++i) blocks.push_back(pool.take());
  for (auto& b : blocks) {
    b[4095] = 'x';  // each is a whole block
    given.insert(b.get());
  }
  for (auto& b : blocks) pool.give(std::move(b));
  // Two of the three came back; the third was freed, so a third take is a
  // new block (or, by the allocator's choice, the freed one: never one that
  // is still in use).
  auto a = pool.take(), b = pool.take(), c = pool.take();
  EXPECT_TRUE(given.count(a.get()) && given.count(b.get()));
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(c.get(), a.get());
  EXPECT_NE(c.get(), b.get());
  pool.give(nullptr);  // nothing to keep, and no empty slot taken
  pool.give(std::move(a));
  EXPECT_NE(pool.take(), nullptr);
}

TEST(BlockPool, ThreadsTakingAndGivingAtOnceNeverShareABlock) {
  BlockPool pool(64, 8);
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto block = pool.take();
        std::fill(block.get(), block.get() + 64, static_cast<char>(t));
        std::this_thread::yield();
        if (std::count(block.get(), block.get() + 64, static_cast<char>(t)) != 64) ++clashes;
        pool.give(std::move(block));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes, 0);
}

}  // namespace
}  // namespace mervanto::relay
