#include "core/side_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mervanto {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

// Whatever the pieces, the work sees every byte once and in order, in
// batches no larger than asked, and never on two threads at once; on a
// thread of its own or on the caller's.
TEST(SideStage, HandsOverEveryByteInOrder) {
  constexpr size_t kBatch = 1024;
  struct Case {
    size_t total;
    size_t piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kBatch - 1, 7},
      {kBatch, kBatch},
      {kBatch + 1, kBatch},
      {10 * kBatch + 5, 1},
      {10 * kBatch + 5, 333},
      {10 * kBatch + 5, 3 * kBatch + 1},
  };
  for (bool ownThread : {true, false})
    for (const auto& c : cases) {
      std::vector<uint8_t> in = pattern(c.total), seen;
      size_t largest = 0;
      std::atomic<int> inside{0};
      bool overlapped = false;
      {
        SideStage stage(
            [&](std::span<const uint8_t> batch) -> Result<> {
              if (inside.fetch_add(1) != 0) overlapped = true;
              largest = std::max(largest, batch.size());
              seen.insert(seen.end(), batch.begin(), batch.end());
              inside.fetch_sub(1);
              return {};
            },
            kBatch, 4, ownThread);
        for (size_t at = 0; at < in.size(); at += c.piece) {
          auto piece = std::span(in).subspan(at, std::min(c.piece, in.size() - at));
          ASSERT_TRUE(stage.put(piece));
        }
        ASSERT_TRUE(stage.drain());
      }
      EXPECT_EQ(seen, in) << c.total << " bytes in pieces of " << c.piece
                          << (ownThread ? "" : ", inline");
      EXPECT_LE(largest, kBatch);
      EXPECT_FALSE(overlapped);
    }
}

// A failure on the stage's thread reaches the feeding side on its next call
// (or at the drain) and stops the work: nothing after it is handed over.
TEST(SideStage, AFailureStopsTheWorkAndIsReported) {
  for (bool ownThread : {true, false})
    for (size_t failAt : {0, 1, 5}) {
      size_t calls = 0;
      SideStage stage(
          [&](std::span<const uint8_t>) -> Result<> {
            if (calls++ == failAt) return fail("disk full");
            return {};
          },
          16, 4, ownThread);
      std::vector<uint8_t> piece(16, 1);
      Result<> r;
      for (int i = 0; i < 50 && r; ++i) r = stage.put(piece);
      Result<> drained = stage.drain();
      ASSERT_FALSE(drained) << failAt;
      EXPECT_EQ(drained.error().message(), "disk full");
      EXPECT_FALSE(stage.put(piece));
      EXPECT_EQ(calls, failAt + 1);
    }
}

// Leaving before the drain (the stream failed elsewhere) waits for the piece
// in hand and does not hang on the rest, nor work on it.
TEST(SideStage, EndsWithoutADrain) {
  std::atomic<size_t> bytes{0};
  {
    SideStage stage(
        [&](std::span<const uint8_t> batch) -> Result<> {
          bytes += batch.size();
          return {};
        },
        64);
    std::vector<uint8_t> piece(100, 2);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(stage.put(piece));
  }
  EXPECT_LE(bytes.load(), 1000u);
}

}  // namespace
}  // namespace mervanto
