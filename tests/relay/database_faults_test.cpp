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

// The server stopped, and the server hung with the relay's connections
// open (a frozen host, a route gone: no answer comes and no error either).
// Either way every request ends within seconds with 503 and Retry-After,
// none queueing behind another that waits for the database; /healthz says
// "database"; and service comes back by itself with the server.
TEST_F(DatabaseOutage, RequestsGet503AndHealthSaysDatabaseUntilTheServerIsBack) {
  struct Case {
    const char* outage;
    void (OwnPostgres::*begin)();
    void (OwnPostgres::*end)();
  };
  for (const Case& k : {Case{"stopped", &OwnPostgres::halt, &OwnPostgres::resume},
                        Case{"hanging", &OwnPostgres::freeze, &OwnPostgres::thaw}}) {
    SCOPED_TRACE(k.outage);
    auto c = client();
    ASSERT_EQ(getJson(c, "/api/me", token).status, 200);
    (pg.get()->*k.begin)();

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
    ASSERT_TRUE(health) << "no answer from /healthz during the outage";
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body, "unhealthy: database\n");

    (pg.get()->*k.end)();
    EXPECT_TRUE(mervanto::test::eventually(
        [&] { return getJson(c, "/api/me", token).status == 200; }, std::chrono::seconds(30)));
    EXPECT_EQ(c.Get("/healthz")->status, 200);
  }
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
