// The relay when its database misbehaves or is shared in a way it must not
// be: a second process on one SQLite file, a PostgreSQL server that goes
// away under a running relay, a session dropped in the middle of a download.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "own_postgres.h"
#include "relay/store/postgres.h"
#include "relay_fixture.h"
#include "support/eventually.h"
#include "test_store.h"

namespace mervanto::relay::test {
namespace {

namespace fs = std::filesystem;

// A second relay on the data folder of a running one would take the first
// one's download in flight for abandoned and give it back: the recipient
// would get one download more than the sender allowed. It must refuse to
// start before it touches anything.
TEST(SingleSqliteRelay, ASecondRelayOnTheFolderRefusesToStartAndTouchesNothing) {
  if (onPostgres()) GTEST_SKIP() << "several relays on one PostgreSQL database are the design";
  mervanto::test::TempDir dir;
  RunningRelay first(dir.path());
  Relay& relay = first.relay();
  std::string alice = accountWithToken(relay, "alice@example.com", "AAAA");
  auto c = first.client();
  Answer up = upload(c, alice, {"alice@example.com", "AAAA", "24", "1", "one download only"});
  ASSERT_EQ(up.status, 201) << up.raw;
  const std::string id = up.body.value("id", "");
  auto account = relay.storage().accountByEmail("alice@example.com").value();
  ASSERT_TRUE(relay.storage().takeDownload(id, account->id, relay.now(), 600).value().has_value());

  RelayConfig second;
  second.dataDir = dir / "data";
  second.mailDir = dir / "mail";
  second.publicUrl = first.url();
  auto opened = Relay::openUnserved(second);
  ASSERT_FALSE(opened);
  const std::string& message = opened.error().message();
  EXPECT_NE(message.find("another mervanto-relay is using"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;

  // The download in flight is still the first relay's: none came back.
  EXPECT_EQ(relay.storage().fileById(id, relay.now()).value()->downloadsLeft, 0);
  EXPECT_TRUE(relay.storage().finishDownload(id, true).value());

  // Once the first relay has stopped, the folder is free again.
  first.stop();
  EXPECT_TRUE(Relay::openUnserved(second)) << "the lock outlived its relay";
}

// A relay over a PostgreSQL server of the test's own, which the test stops
// and starts under it.
class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPostgres()) GTEST_SKIP() << "a database server to stop is PostgreSQL";
    pg = std::make_unique<OwnPostgres>();
    RelayConfig c;
    c.database = pg->url();
    relay = std::make_unique<RunningRelay>(dir.path(), c);
    token = accountWithToken(relay->relay(), "alice@example.com", "AAAA");
  }

  // A client that gives up long before a request that hangs would end.
  httplib::Client client() {
    httplib::Client c = relay->client();
    c.set_read_timeout(15);
    return c;
  }

  mervanto::test::TempDir dir;
  std::unique_ptr<OwnPostgres> pg;
  std::unique_ptr<RunningRelay> relay;
  std::string token;
};

TEST_F(DatabaseOutage, RequestsGet503AndHealthSaysDatabaseUntilTheServerIsBack) {
  auto c = client();
  ASSERT_EQ(getJson(c, "/api/me", token).status, 200);
  pg->halt();

  // Every worker fails at once rather than queueing behind one that waits
  // for the database: a burst of requests all come back 503.
  std::vector<Answer> answers(12);
  std::vector<std::thread> callers;
  for (auto& a : answers) {
    callers.emplace_back([&] {
      auto mine = client();
      a = getJson(mine, "/api/me", token);
    });
  }
  for (auto& t : callers) t.join();
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), "unavailable") << a.raw;
    auto retry = a.headers.find("Retry-After");
    ASSERT_NE(retry, a.headers.end());
    EXPECT_EQ(retry->second, "5");
  }
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health) << "no answer from /healthz while the database is down";
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "unhealthy: database\n");

  pg->resume();
  EXPECT_TRUE(mervanto::test::eventually(
      [&] { return getJson(c, "/api/me", token).status == 200; }, std::chrono::seconds(20)));
  EXPECT_EQ(c.Get("/healthz")->status, 200);
}

// Two relays' records on a PostgreSQL server that restarts while the first
// has a download in flight: its session, and with it any lock it held, is
// gone, but the relay is not; the download must stay its own until its
// heartbeat is older than the longest the download could take.
class DroppedSession : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1000000;
  static constexpr int64_t kLongest = 600;

  void SetUp() override {
    if (!onPostgres()) GTEST_SKIP() << "a database server to restart is PostgreSQL";
    pg = std::make_unique<OwnPostgres>();
    serving = open();
    other = open();
    Account a{0, "bob@example.com", "BBBB", "KEY", false, kStart};
    ASSERT_TRUE(serving->savePending(a, "hash", kStart, kStart + 3600, 3));
    bob = serving->accountByEmail("bob@example.com").value()->id;
  }

  std::unique_ptr<Storage> open() {
    auto db = openPostgres(pg->url(), "");
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(Storage::open(std::move(*db), kStart).value());
  }

  // A file of two downloads, one of them in flight at the serving relay.
  void oneInFlight(const std::string& id) {
    StoredFile f;
    f.id = id;
    f.senderId = f.recipientId = bob;
    f.sizeBytes = 1;
    f.sha256 = "00";
    f.downloadsLeft = f.maxDownloads = 2;
    f.expiresAt = kStart + 86400;
    ASSERT_TRUE(serving->addFile(f, Usage{1000, 10}, kStart).value());
    ASSERT_EQ(serving->takeDownload(id, bob, kStart, kLongest).value(), 1);
  }

  // The database restarts; every connection to it is cut.
  void restart() {
    pg->halt();
    pg->resume();
  }

  // The downloads the other relay can still deliver at `at`, after its sweep.
  int deliverableAt(const std::string& id, int64_t at) {
    EXPECT_TRUE(mervanto::test::eventually([&] { return other->sweep(at).has_value(); }));
    int n = 0;
    while (n < 5 && other->takeDownload(id, bob, at, kLongest).value_or(std::nullopt)) {
      ++n;
      EXPECT_TRUE(other->finishDownload(id, true).has_value());
    }
    return n;
  }

  std::unique_ptr<OwnPostgres> pg;
  std::unique_ptr<Storage> serving, other;
  int64_t bob = 0;
};

TEST_F(DroppedSession, TheServingRelayStillEndsTheDownloadItself) {
  struct Case {
    const char* id;
    bool delivered;
    int leftAfter;  // downloads left once the serving relay's end is recorded
  };
  for (const Case& c : {Case{"delivered", true, 0}, Case{"cutoff", false, 1}}) {
    SCOPED_TRACE(c.id);
    oneInFlight(c.id);
    restart();
    // Well within the longest transfer the download is still in flight:
    // the other relay can deliver the one left, and no more.
    EXPECT_EQ(deliverableAt(c.id, kStart + 60), 1);
    // Its end is recorded once the serving relay reaches the database again,
    // at once or by a retry: spent if delivered, given back once if not.
    (void)serving->finishDownload(c.id, c.delivered);
    EXPECT_TRUE(mervanto::test::eventually([&] {
      serving->retryFinishes();
      return serving->unfinishedDownloads() == 0;
    }));
    EXPECT_EQ(deliverableAt(c.id, kStart + 60), c.leftAfter);
  }
}

// A relay that died with a download in flight beats no more: once its last
// heartbeat is older than the longest transfer, its download is given back.
TEST_F(DroppedSession, ARelayGoneForLongerThanTheTransferHasItsDownloadGivenBack) {
  oneInFlight("orphaned");
  pg->halt();
  serving.reset();  // dies without reaching the database
  pg->resume();
  EXPECT_EQ(deliverableAt("orphaned", kStart + kLongest - 1), 1);
  EXPECT_EQ(deliverableAt("orphaned", kStart + kLongest + 1), 1);
}

// A server that takes the connection and never answers (a frozen host):
// the relay gives up within seconds instead of waiting for ever.
TEST(DatabaseConnect, AServerThatNeverAnswersFailsAsUnavailable) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "postgresql://nobody@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  auto db = openPostgres(url, "");
  ::close(listener);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().find(ErrorKind::unavailable), nullptr) << db.error().message();
}

}  // namespace
}  // namespace mervanto::relay::test
