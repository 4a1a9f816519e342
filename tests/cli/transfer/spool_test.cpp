// The spool between the download and gpg: bytes come out in the order they
// went in, whether they passed through memory, the overflow file or both.
#include "cli/transfer/spool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/temp_dir.h"

namespace mervanto {
namespace {

std::string readAll(Spool& spool, size_t bufSize) {
  std::string got;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto n = spool.read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return got;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

std::string readSome(Spool& spool, size_t bytes) {
  std::string got;
  std::vector<uint8_t> buf(bytes);
  while (got.size() < bytes) {
    auto n = spool.read(std::span(buf).first(bytes - got.size()));
    EXPECT_TRUE(n && *n > 0);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return got;
}

bool folderEmpty(const test::TempDir& dir) {
  return std::filesystem::is_empty(dir.path());
}

TEST(Spool, OverflowsToAFileWhileTheReaderLagsAndKeepsTheOrder) {
  test::TempDir dir;
  // No reader yet: the writer gives up waiting for room at once.
  Spool spool(dir.path().string(), 1000, std::chrono::milliseconds(1));
  const std::string a(600, 'a'), b(600, 'b'), c(300, 'c'), d(900, 'd');
  ASSERT_TRUE(spool.write(a));
  EXPECT_TRUE(folderEmpty(dir));
  // The ring has room for 400 of these; the rest must wait in the file.
  ASSERT_TRUE(spool.write(b));
  EXPECT_TRUE(spool.overflowed());
  EXPECT_FALSE(folderEmpty(dir));
  EXPECT_EQ(readSome(spool, 700), a + b.substr(0, 100));
  // The ring has room again, but the file still holds older bytes: these
  // must queue behind them.
  ASSERT_TRUE(spool.write(c));
  EXPECT_EQ(readSome(spool, 800), b.substr(100) + c);
  // Caught up: the ring takes the next bytes, wrapping round its end.
  ASSERT_TRUE(spool.write(d));
  spool.closeWrite();
  EXPECT_EQ(readAll(spool, 64), d);
}

TEST(Spool, AWriterAheadOfAReaderThatKeepsReadingWaitsInsteadOfUsingTheDisk) {
  test::TempDir dir;
  Spool spool(dir.path().string(), 4096, std::chrono::seconds(30));
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += std::string(1500, static_cast<char>('A' + i % 26));
  std::thread writer([&] {
    // Pieces that never line up with the ring's end, so it wraps many times.
    for (size_t at = 0; at < sent.size(); at += 1500) {
      ASSERT_TRUE(spool.write(std::string_view(sent).substr(at, 1500)));
    }
    spool.closeWrite();
  });
  std::string got;
  std::vector<uint8_t> buf(700);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    auto n = spool.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(spool.overflowed());
  EXPECT_TRUE(folderEmpty(dir));
}

TEST(Spool, CarriesEveryByteWhateverTheTimingAndEndsWithTheWritersError) {
  test::TempDir dir;
  // Impatient, so the ring and the file take turns.
  Spool spool(dir.path().string(), 3000, std::chrono::milliseconds(1));
  std::mt19937 random(7);
  std::string sent(1 << 20, '\0');
  for (char& ch : sent) ch = static_cast<char>(random());
  std::thread writer([&] {
    std::mt19937 sizes(11);
    for (size_t at = 0; at < sent.size();) {
      size_t n = std::min<size_t>(sizes() % 5000 + 1, sent.size() - at);
      ASSERT_TRUE(spool.write(std::string_view(sent).substr(at, n)));
      at += n;
    }
    spool.closeWrite(Error("the connection was cut"));
  });
  std::string got;
  std::vector<uint8_t> buf(777);
  Result<size_t> n = size_t{0};
  while ((n = spool.read(buf)) && *n > 0) got.append(reinterpret_cast<char*>(buf.data()), *n);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "the connection was cut");
}

}  // namespace
}  // namespace mervanto
