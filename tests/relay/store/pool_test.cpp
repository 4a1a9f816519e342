// The relay's database connections under concurrent use: a connection is
// leased to one operation at a time, transactions on many connections keep
// every count exact, and a lock taken on the home connection lasts until it
// is let go.
#include "relay/store/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "relay/store/postgres.h"
#include "relay/store/sqlite.h"
#include "relay/store/storage.h"
#include "support/temp_dir.h"
#include "test_store.h"

namespace mervanto::relay {
namespace {

// A connection that notices being used by two holders at once.
class SharedUseDetector final : public Database {
 public:
  std::atomic<bool> held{false};
  std::atomic<int>* sharedUses;

  explicit SharedUseDetector(std::atomic<int>* shared) : sharedUses(shared) {}
  Result<Statement> prepare(std::string_view) override { return fail("not a database"); }
  Result<> exec(const char*) override { return {}; }
  int64_t changes() const override { return 0; }
  Result<> begin() override { return {}; }
  Result<bool> tryLock(SharedLock) override { return true; }
  Result<> unlock(SharedLock) override { return {}; }
  bool exclusive() const override { return false; }
  Result<bool> ownerGone(int64_t) override { return false; }
  std::string_view engine() const override { return "test"; }
};

TEST(ConnectionPool, ALeasedConnectionHasOneHolderAndTheHomeOneIsNeverLeased) {
  std::atomic<int> sharedUses{0}, made{0};
  auto maker = [&]() -> Result<std::unique_ptr<Database>> {
    ++made;
    return std::unique_ptr<Database>(new SharedUseDetector(&sharedUses));
  };
  ConnectionPool pool(maker().value(), maker, 4);
  made = 0;
  auto home = pool.home().value();
  std::vector<std::thread> workers;
  std::mutex seenMu;
  std::set<Database*> seen;
  for (int t = 0; t < 16; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool.lease();
        ASSERT_TRUE(lease) << lease.error().message();
        auto& db = static_cast<SharedUseDetector&>(**lease);
        if (db.held.exchange(true)) ++sharedUses;
        std::this_thread::yield();
        db.held = false;
        std::lock_guard lock(seenMu);
        seen.insert(&db);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(sharedUses.load(), 0);
  EXPECT_EQ(made.load(), 4);  // made as needed, never past the size
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.count(&*home), 0u);
}

// Storage over several connections, on PostgreSQL where the tests run on
// it and on a SQLite file elsewhere.
std::unique_ptr<Storage> pooledStorage(const std::filesystem::path& dir, size_t size) {
  std::string url = test::databaseFor(dir);
  auto pool = url.empty() ? openSqlitePool(dir / "relay.db", size) : openPostgresPool(url, "", size);
  return std::move(Storage::open(std::move(pool.value()), 1).value());
}

class PooledStorageTest : public ::testing::Test {
 protected:
  mervanto::test::TempDir dir;
};

// Each rule below reads, decides and writes in one transaction; on
// connections that shared a transaction, or ran two at once unguarded,
// more would get through than the rule allows.
TEST_F(PooledStorageTest, CountsStayExactUnderConcurrentTransactions) {
  auto storage = pooledStorage(dir.path(), 8);
  Account a{0, "a@x.org", "FP", "KEY", false, 1};
  ASSERT_TRUE(storage->savePending(a, "h", 0, 1000, 3));
  const int64_t id = storage->accountByEmail("a@x.org").value()->id;

  std::atomic<int> allowed{0}, stored{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < 24; ++t) {
    racers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto wait = storage->takeThrottle("rule", "key", 100, 3600, 10);
        ASSERT_TRUE(wait) << wait.error().message();
        if (!*wait) ++allowed;
        StoredFile f;
        f.id = "f" + std::to_string(t) + "-" + std::to_string(i);
        f.senderId = f.recipientId = id;
        f.sizeBytes = 100;
        f.sha256 = "00";
        f.downloadsLeft = f.maxDownloads = 1;
        f.expiresAt = 500;
        auto added = storage->addFile(f, Usage{int64_t{1} << 40, 50}, 10);
        ASSERT_TRUE(added) << added.error().message();
        if (*added) ++stored;
      }
    });
  }
  for (auto& r : racers) r.join();
  EXPECT_EQ(allowed.load(), 100);
  EXPECT_EQ(stored.load(), 50);
}

// The sweeper's lock is taken on the home connection and let go there;
// on a leased one it would stay with that connection, or be let go on
// another that never held it, and no relay could sweep again.
TEST_F(PooledStorageTest, TheSweeperLockIsKeptUntilLetGo) {
  if (!test::onPostgres()) GTEST_SKIP() << "one relay per SQLite file: nobody to take turns with";
  auto mine = pooledStorage(dir.path(), 4);
  auto other = pooledStorage(dir.path(), 4);
  ASSERT_TRUE(mine->trySweeperLock().value());
  std::vector<std::thread> busy;
  for (int t = 0; t < 8; ++t) {
    busy.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(mine->totals());
    });
  }
  for (auto& b : busy) b.join();
  EXPECT_FALSE(other->trySweeperLock().value());
  mine->releaseSweeperLock();
  EXPECT_TRUE(other->trySweeperLock().value());
  other->releaseSweeperLock();
}

// On SQLite's connections a reader does not wait for a writer: it reads the
// last commit beside the open transaction (a single shared connection would
// have made it wait for the commit).
TEST(SqlitePool, ReadersGoOnBesideAnOpenWriteTransaction) {
  mervanto::test::TempDir dir;
  auto pool = openSqlitePool(dir.path() / "relay.db", 4).value();
  {
    auto setup = pool.lease().value();
    ASSERT_TRUE(setup->exec("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(setup->exec("INSERT INTO t (v) VALUES (1)"));
  }
  auto writer = pool.lease().value();
  ASSERT_TRUE(writer->begin());
  ASSERT_TRUE(writer->exec("UPDATE t SET v = 2"));
  auto read = std::async(std::launch::async, [&]() -> int64_t {
    auto reader = pool.lease().value();
    auto st = reader->prepare("SELECT v FROM t").value();
    if (!st.step().value()) return -1;
    return st.integer(0);
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "the reader waited for the writer";
  EXPECT_EQ(read.get(), 1);
  ASSERT_TRUE(writer->commit());
  auto after = pool.lease().value();
  auto st = after->prepare("SELECT v FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.integer(0), 2);
}

}  // namespace
}  // namespace mervanto::relay
