// The relay when its database misbehaves or is shared in a way it must not
// be: a second process on one SQLite file, a PostgreSQL server that goes
// away under a running relay, a session dropped in the middle of a download.
#include <gtest/gtest.h>

#include "relay_fixture.h"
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
  ASSERT_TRUE(relay.storage().takeDownload(id, account->id, relay.now()).value().has_value());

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

}  // namespace
}  // namespace mervanto::relay::test
