// Uploads and downloads through a relay whose file bodies are in an S3
// store: whole files both ways, a download counted only when delivered, and
// what the client hears when the store fails or loses an object.
#include <gtest/gtest.h>

#include <random>

#include "fake_s3.h"
#include "relay/admin/admin.h"
#include "relay/blobs/s3_client.h"
#include "relay/blobs/s3_replies.h"
#include "relay_fixture.h"
#include "s3_test_env.h"
#include "test_store.h"
#include "support/eventually.h"

namespace mervanto::relay::test {
namespace {

using mervanto::test::eventually;

// An upload has to name the recipient's current key, so the fingerprint given to accountWithToken
// for Bob is the same one that send() puts in the form.
constexpr const char* kAliceFp = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kBobFp = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Varied bytes
// also show parts joined in the wrong order, which one repeated letter would hide.
std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A relay over an S3 store, with Alice and Bob signed in.
struct S3Relay {
  // The settings member takes its copy before the body moves s into the config. Moving first would
  // leave the tests without the location and keys they need to look into the bucket themselves.
  explicit S3Relay(const std::filesystem::path& dir, S3Settings s) : settings(s) {
    RelayConfig c;
    c.s3 = std::move(s);
    // 64 MiB, well above the 20 MiB of the largest upload here, so the size limit plays no part.
    c.limits.maxFileBytes = 64 << 20;
    server = std::make_unique<RunningRelay>(dir, std::move(c));
    alice = accountWithToken(server->relay(), "alice@example.com", kAliceFp);
    bob = accountWithToken(server->relay(), "bob@example.com", kBobFp);
  }
  // Allows a single download, so one complete delivery uses the file up and a failed one must
  // leave the count at 1.
  Answer send(const std::string& content) {
    auto http = server->client();
    return upload(http, alice, UploadForm{"bob@example.com", kBobFp, "24", "1", content});
  }
  Answer download(const std::string& id) {
    auto http = server->client();
    return getJson(http, "/api/files/" + id + "/download", bob);
  }
  // Gives -1 when the reply has no such field, as with an error, so a missing record is not taken
  // for a count of 0.
  int64_t downloadsLeft(const std::string& id) {
    auto http = server->client();
    return getJson(http, "/api/files/" + id, bob).body.value("downloads_left", int64_t{-1});
  }

  S3Settings settings;
  std::unique_ptr<RunningRelay> server;
  std::string alice, bob;
};

// Asks the store directly, past the relay, and without a prefix, so whatever is in the bucket
// counts. A failed request gives 99, which no test expects, so it cannot pass for an empty bucket.
size_t objectsIn(const S3Settings& s) {
  S3Client client(s.location, s.credentials, s.timeouts);
  auto list = client.send(S3Request{"GET", "", {{"list-type", "2"}}, {}, {}});
  return list ? parseObjectPage(list->body).value().objects.size() : 99;
}

class FilesOnS3 : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so no relay is opened without a store.
  void SetUp() override {
    if (!haveS3()) GTEST_SKIP() << noS3Reason();
  }
  mervanto::test::TempDir dir;
};

TEST_F(FilesOnS3, FilesGoThroughTheStoreWholeAndLeaveWithTheirLastDownload) {
  S3Relay relay(dir.path(), freshS3Bucket());
  // One below a part (a single PUT) and one of three parts.
  for (size_t size : {size_t{100000}, size_t{20} << 20}) {
    SCOPED_TRACE(size);
    std::string content = randomBytes(size);
    Answer up = relay.send(content);
    ASSERT_EQ(up.status, 201) << up.raw;
    std::string id = up.body.value("id", "");
    // One object even for the file sent in three parts. The second size also relies on the first
    // one's object being gone, or this would be 2.
    EXPECT_EQ(objectsIn(relay.settings), 1u);
    Answer got = relay.download(id);
    ASSERT_EQ(got.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB of binary.
    EXPECT_TRUE(got.raw == content);
    EXPECT_TRUE(eventually([&] { return objectsIn(relay.settings) == 0; }));
    EXPECT_EQ(relay.download(id).status, 404);
  }
}

// The administration verbs remove the objects of what they delete, through
// the same store the relays use.
TEST_F(FilesOnS3, AdministratorsDeletionsTakeTheObjects) {
  S3Relay relay(dir.path(), freshS3Bucket());
  Answer one = relay.send("one"), two = relay.send("two");
  ASSERT_EQ(one.status, 201) << one.raw;
  ASSERT_EQ(two.status, 201) << two.raw;
  ASSERT_EQ(objectsIn(relay.settings), 2u);
  // The verbs run in this process on the relay's own data folder, database and bucket while that
  // relay is still open. Only the verb and the target change between the two calls.
  admin::AdminRequest req;
  req.config.dataDir = dir / "data";
  req.config.database = databaseFor(dir.path());
  req.config.s3 = relay.settings;
  req.verb = admin::Verb::deleteFile;
  req.target = one.body.value("id", "");
  auto deleted = admin::runAdmin(req, relay.server->relay().now());
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Checked without waiting: the object is gone by the time runAdmin returns.
  EXPECT_EQ(objectsIn(relay.settings), 1u);
  req.verb = admin::Verb::deleteAccount;
  req.target = "bob@example.com";
  deleted = admin::runAdmin(req, relay.server->relay().now());
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Bob was the recipient of the second file, not its sender, and deleting his account still takes
  // it: 2 objects, then 1, then 0.
  EXPECT_EQ(objectsIn(relay.settings), 0u);
}

TEST_F(FilesOnS3, AnObjectLostBehindTheRelaysBackIsNoFileNotAHang) {
  S3Relay relay(dir.path(), freshS3Bucket());
  Answer up = relay.send("soon lost");
  ASSERT_EQ(up.status, 201) << up.raw;
  std::string id = up.body.value("id", "");
  S3Client client(relay.settings.location, relay.settings.credentials, relay.settings.timeouts);
  // An object's key is the location's prefix followed by the file id. S3 also reports success when
  // the key does not exist, so it is the 404 below that shows the right object went.
  ASSERT_TRUE(client.send(S3Request{"DELETE", relay.settings.location.prefix + id, {}, {}, {}}));
  Answer got = relay.download(id);
  EXPECT_EQ(got.status, 404) << got.raw;
  EXPECT_EQ(got.body.value("error", ""), "no_file");
  // The record outlives its object here, and the failed download is not charged.
  EXPECT_EQ(relay.downloadsLeft(id), 1);
}

TEST_F(FilesOnS3, TheWrongKeysKeepTheRelayFromStarting) {
  S3Settings s = freshS3Bucket();
  s.credentials.secretKey = "not the secret";
  RelayConfig c;
  c.dataDir = dir / "data";
  c.mailDir = dir / "mail";
  c.publicUrl = "http://127.0.0.1:1";
  c.s3 = s;
  auto opened = Relay::openUnserved(std::move(c));
  ASSERT_FALSE(opened);
  // 403 is the store's answer to a request signed with the wrong secret, and the error passes it
  // on.
  EXPECT_NE(opened.error().message().find("403"), std::string::npos) << opened.error().message();
}

// With a store that answers only what the test says.
class FilesOnAFailingStore : public ::testing::Test {
 protected:
  S3Settings settings(const FakeS3& fake) {
    S3Settings s;
    s.location.endpoint = fake.endpoint();
    s.location.bucket = "fake-bucket";
    s.credentials = {"AK", "SK"};
    // One second each, so a store that hangs fails a transfer soon enough for a test.
    s.timeouts.connect = std::chrono::seconds(1);
    s.timeouts.stall = std::chrono::seconds(1);
    return s;
  }
  mervanto::test::TempDir dir;
};

TEST_F(FilesOnAFailingStore, FailuresAre503WithRetryAfterCountedAndShownAsTheBlobsCause) {
  // Declared before the fake, whose handler holds a reference to it, and atomic because the
  // handler may run on another thread while the test sets it.
  std::atomic<bool> down{false};
  FakeS3 fake([&](const std::string&, const std::string&) {
    if (down) return FakeS3::reply(500, "<Error><Code>InternalError</Code></Error>");
    return FakeS3::reply(200);
  });
  // The store must still answer here, since the relay does not start over one that refuses it.
  S3Relay relay(dir.path(), settings(fake));
  Answer stored = relay.send("stored while the store was up");
  ASSERT_EQ(stored.status, 201) << stored.raw;
  down = true;

  Answer up = relay.send("refused");
  EXPECT_EQ(up.status, 503) << up.raw;
  EXPECT_EQ(up.body.value("error", ""), "unavailable");
  EXPECT_TRUE(up.headers.count("Retry-After"));
  Answer got = relay.download(stored.body.value("id", ""));
  EXPECT_EQ(got.status, 503) << got.raw;
  EXPECT_TRUE(got.headers.count("Retry-After"));
  EXPECT_EQ(relay.downloadsLeft(stored.body.value("id", "")), 1);

  auto http = relay.server->client();
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_NE(health->body.find("blobs"), std::string::npos) << health->body;
  std::string metrics = relay.server->relay().renderMetrics();
  auto at = metrics.find("\nmervanto_relay_blob_store_failures_total ");
  ASSERT_NE(at, std::string::npos) << metrics;
  // The text searched for is 42 characters long with its newline and space, so the number starts
  // at + 42. The newline keeps the search off comment lines that name the metric. The upload, the
  // download and the health check make at least 3 failures.
  EXPECT_GE(std::stoi(metrics.substr(at + 42)), 3);
}

TEST_F(FilesOnAFailingStore, HealthIsToldQuicklyWhenTheStoreFallsSilent) {
  std::atomic<bool> silent{false};
  FakeS3 fake([&](const std::string&, const std::string&) {
    if (silent) return FakeReply{"", FakeReply::Then::hang};
    return FakeS3::reply(200);
  });
  S3Settings s = settings(fake);
  // Transfers may wait long; a health check may not.
  s.timeouts.stall = std::chrono::seconds(60);
  S3Relay relay(dir.path(), s);
  silent = true;
  auto http = relay.server->client();
  auto started = std::chrono::steady_clock::now();
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_NE(health->body.find("blobs"), std::string::npos) << health->body;
  // Half of the 60 second stall, so a health check that waited as long as a transfer would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(FilesOnAFailingStore, ADownloadTheStoreStopsSendingIsRefusedOrCutAndGivenBack) {
  const std::string content(600 * 1024, 'c');
  // Stopping before the relay's first piece of the reply was ready, the
  // client hears 503 and may try again; after it, the reply is cut short
  // of its length.
  for (size_t sent : {size_t{100} * 1024, size_t{400} * 1024}) {
    SCOPED_TRACE(sent);
    FakeS3 fake([&](const std::string& method, const std::string& target) {
      // Listings (the sweep's) find nothing.
      if (target.find('?') != std::string::npos) return FakeS3::reply(404);
      // An empty 200 is enough for the PUT. 600 KiB is below one part, so the upload needs no
      // request with a query, which would get the 404 above.
      if (method != "GET") return FakeS3::reply(200);
      // Promises 614400 bytes, sends the first 102400 or 409600 and then goes silent, until the
      // relay's one second stall limit ends the wait.
      return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                           "\r\n\r\n" + content.substr(0, sent),
                       FakeReply::Then::hang};
    });
    mervanto::test::TempDir own;
    S3Relay relay(own.path(), settings(fake));
    Answer up = relay.send(content);
    ASSERT_EQ(up.status, 201) << up.raw;
    std::string id = up.body.value("id", "");
    Answer got = relay.download(id);
    // 256 KiB parts the two cases: 100 KiB falls short of the first piece, so the status can still
    // be 503. With 400 KiB the 200 has already gone out and cannot be taken back.
    if (sent < 256 * 1024) {
      EXPECT_EQ(got.status, 503) << got.raw;
      EXPECT_EQ(got.body.value("error", ""), "unavailable");
    } else {
      EXPECT_TRUE(got.status == -1 || (got.status == 200 && got.raw.size() < content.size()))
          << got.status;
    }
    EXPECT_TRUE(eventually([&] { return relay.downloadsLeft(id) == 1; }));
  }
}

}  // namespace
}  // namespace mervanto::relay::test
