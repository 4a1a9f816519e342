#include "core/byte_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace mervanto {
namespace {

std::string numbers() {
  std::string s;
  for (int i = 0; s.size() < 100000; ++i) s += std::to_string(i) + ",";
  return s;
}

TEST(ByteQueue, InPlaceOnBothSidesAcrossTheWrap) {
  // A small odd capacity, so that pieces keep falling across its end.
  ByteQueue q(1001);
  const std::string sent = numbers();
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      auto space = q.writable(300);
      ASSERT_TRUE(space);
      ASSERT_FALSE(space->empty());
      size_t n = std::min(space->size(), sent.size() - at);
      std::copy_n(sent.data() + at, n, space->data());
      q.commit(n);
      at += n;
    }
    q.closeWrite();
  });
  std::string got;
  for (;;) {
    // More than the writer's pieces: the reader waits for it, not at every piece.
    auto there = q.waitReadable(500);
    ASSERT_TRUE(there);
    if (*there == 0) break;
    EXPECT_TRUE(*there >= 500 || q.writeClosed());
    auto piece = q.readable();
    got.append(piece.begin(), piece.end());
    q.consume(piece.size());
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(ByteQueue, EitherSideStopsTheOther) {
  // A reader that stops releases a writer waiting for room.
  ByteQueue full(8);
  ASSERT_TRUE(full.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("12345678"), 8)));
  std::thread blocked([&] { EXPECT_FALSE(full.writable(2)); });
  full.closeRead();
  blocked.join();
  EXPECT_TRUE(full.writeRefused());

  // A writer's error reaches a reader waiting for more than there is, and
  // what was left unread goes with the broken stream.
  ByteQueue broken(64);
  std::thread failing([&] {
    ASSERT_TRUE(broken.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ab"), 2)));
    broken.closeWrite(Error("could not read the file"));
  });
  auto there = broken.waitReadable(40);
  failing.join();
  if (there) there = broken.waitReadable(40);
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error().message(), "could not read the file");

  // A clean end gives what is left, then 0.
  ByteQueue ended(64);
  ASSERT_TRUE(ended.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("xyz"), 3)));
  ended.closeWrite();
  uint8_t buf[10];
  for (size_t want : {size_t(3), size_t(0)}) {
    auto n = ended.read(buf, 10);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want);
  }
}

}  // namespace
}  // namespace mervanto
