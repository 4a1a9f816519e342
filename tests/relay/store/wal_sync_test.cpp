// The group sync of a SQLite log: commits that wait together are all made
// durable, and a sync that failed is never forgotten.
#include "relay/store/wal_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace mervanto::relay {
namespace {

TEST(WalSync, EveryWaitingCommitIsSyncedWhateverItsOrder) {
  mervanto::test::TempDir dir;
  std::ofstream(dir.path() / "relay.db-wal") << "log";
  WalSync log(dir.path() / "relay.db-wal");
  std::vector<std::thread> committers;
  std::atomic<int> durable{0};
  for (int t = 0; t < 16; ++t) {
    committers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (log.durable(log.written())) ++durable;
      }
    });
  }
  for (auto& c : committers) c.join();
  EXPECT_EQ(durable.load(), 16 * 20);
}

// After a failed fsync the kernel may have dropped the pages it could not
// write, so a later sync that succeeds would not prove earlier commits kept.
TEST(WalSync, ASyncThatFailedFailsEveryLaterCommit) {
  mervanto::test::TempDir dir;
  const auto path = dir.path() / "relay.db-wal";
  WalSync log(path);
  auto first = log.durable(log.written());  // no log file to sync
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("relay.db-wal"), std::string::npos)
      << first.error().message();
  std::ofstream(path) << "log";
  EXPECT_FALSE(log.durable(log.written()));
}

}  // namespace
}  // namespace mervanto::relay
