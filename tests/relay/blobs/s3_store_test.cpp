// The S3 store when its service misbehaves (refused keys, an endpoint that
// is closed or silent, a download that stalls or is cut), and its sweep of
// what relays that stopped mid-upload left.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_s3.h"
#include "relay/blobs/s3_client.h"
#include "relay/blobs/s3_replies.h"
#include "relay/blobs/s3_store.h"
#include "s3_test_env.h"
#include "support/eventually.h"
#include "support/relay_process.h"

namespace mervanto::relay::test {
namespace {

using Clock = std::chrono::steady_clock;
using mervanto::test::eventually;

// The one-second connect and stall limits are what let the tests below end soon against a service
// that hangs. The keys can be anything, because a fake's script sees only the method and target of
// a request. Fields not set here, such as partBytes, keep their defaults.
S3Settings fakeSettings(const std::string& endpoint) {
  S3Settings s;
  s.location.endpoint = endpoint;
  s.location.bucket = "fake-bucket";
  s.credentials = {"AK", "SK"};
  s.timeouts.connect = std::chrono::seconds(1);
  s.timeouts.stall = std::chrono::seconds(1);
  return s;
}

TEST(S3StoreFaults, AStoreOutOfReachFailsInBoundedTimeAsUnavailable) {
  struct Case {
    const char* name;
    std::function<FakeReply(const std::string&, const std::string&)> script;
  };
  // Empty bytes with hang mean that not even a status line comes: the connection is accepted and
  // stays open, so the client's own time limit has to end the wait.
  FakeS3 silent([](auto&, auto&) { return FakeReply{"", FakeReply::Then::hang}; });
  FakeS3 failing([](auto&, auto&) { return FakeS3::reply(503, "<Error><Code>SlowDown</Code></Error>"); });
  FakeS3 refusing([](auto&, auto&) {
    return FakeS3::reply(403, "<Error><Code>InvalidAccessKeyId</Code></Error>");
  });
  // Four different ways to be out of reach, which the caller must see as one kind of error. The
  // fakes are declared before this array, so they keep listening throughout the loop.
  const std::pair<const char*, std::string> endpoints[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(mervanto::test::freeLoopbackPort())},
      {"silent", silent.endpoint()},
      {"server error", failing.endpoint()},
      {"refused keys", refusing.endpoint()},
  };
  for (const auto& [name, endpoint] : endpoints) {
    SCOPED_TRACE(name);
    auto started = Clock::now();
    auto opened = openS3Store(fakeSettings(endpoint));
    // Opening has to contact the service by itself: the fault must show here, before any blob is
    // read or written.
    ASSERT_FALSE(opened);
    // Refused keys count as unavailable too, just like a 503 or a connection that fails.
    EXPECT_TRUE(opened.error().find(ErrorKind::unavailable)) << opened.error().message();
    EXPECT_NE(opened.error().message().find("fake-bucket"), std::string::npos)
        << opened.error().message();
    // Far less than a hang, whatever the machine's load.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  }
}

TEST(S3StoreFaults, ADownloadThatStallsOrIsCutEndsInAnError) {
  // The header promises 100000 bytes but only 30000 follow, so the reader knows the full size from
  // the start and can tell that 70000 are missing.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  for (auto then : {FakeReply::Then::hang, FakeReply::Then::close}) {
    SCOPED_TRACE(then == FakeReply::Then::hang ? "stalled" : "cut");
    // The HEAD succeeds so that the store opens, and the fault then strikes the download alone.
    // The script refers to head and then, which both outlive the fake of this round.
    FakeS3 fake([&](const std::string& method, const std::string&) {
      if (method == "HEAD") return FakeS3::reply(200);
      return FakeReply{head + std::string(30000, 'b'), then};
    });
    auto store = openS3Store(fakeSettings(fake.endpoint()));
    ASSERT_TRUE(store) << store.error().message();
    auto reader = (*store)->openForRead("AnyBlobXxxxxxxxxxxxxxx");
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->size, 100000);
    char buf[8192];
    size_t got = 0;
    // Starts as a success so that the loop's condition can assign to it. The loop ends on an error
    // or on a read of zero bytes, which means a complete body; the assertion after it tells these
    // two apart.
    Result<size_t> n = size_t{0};
    auto started = Clock::now();
    while ((n = reader->stream->read(buf, sizeof buf)) && *n > 0) got += *n;
    ASSERT_FALSE(n) << "a short body read as a whole one";
    // What arrived before the fault is still handed out; the error comes after those bytes and not
    // in place of them.
    EXPECT_EQ(got, 30000u);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_GE((*store)->failures(), 1);
  }
}

TEST(S3StoreFaults, AMissingObjectIsNotFoundAndAFailingOneIsUnavailable) {
  FakeS3 fake([](const std::string& method, const std::string& target) {
    if (method == "HEAD") return FakeS3::reply(200);
    // The blob's name is part of the target, so the name given to openForRead picks the reply:
    // "Missing..." gets 404 and any other name gets 500.
    if (target.find("Missing") != std::string::npos) {
      return FakeS3::reply(404, "<Error><Code>NoSuchKey</Code></Error>");
    }
    return FakeS3::reply(500, "<Error><Code>InternalError</Code></Error>");
  });
  auto store = openS3Store(fakeSettings(fake.endpoint()));
  ASSERT_TRUE(store) << store.error().message();
  auto missing = (*store)->openForRead("MissingXxxxxxxxxxxxxxx");
  ASSERT_FALSE(missing);
  // A 404 is the answer of a working service, so it is neither unavailable nor added to
  // failures(). The count stays at 0 here and is exactly 1 after the 500 below.
  EXPECT_FALSE(missing.error().find(ErrorKind::unavailable)) << missing.error().message();
  EXPECT_EQ((*store)->failures(), 0);
  auto failing = (*store)->openForRead("FailingXxxxxxxxxxxxxxx");
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().find(ErrorKind::unavailable)) << failing.error().message();
  EXPECT_NE(failing.error().message().find("InternalError"), std::string::npos);
  EXPECT_EQ((*store)->failures(), 1);
}

TEST(S3StoreFaults, AnUploadTheStoreRefusesMidWayFailsAndIsAborted) {
  // Set on a connection thread of the fake and read on the test's thread, hence atomic. It is
  // declared before the fake so that it outlives those threads.
  std::atomic<bool> aborted{false};
  FakeS3 fake([&](const std::string& method, const std::string& target) {
    if (method == "HEAD") return FakeS3::reply(200);
    if (method == "POST") {
      return FakeS3::reply(200, "<InitiateMultipartUploadResult><UploadId>u-1</UploadId>"
                                "</InitiateMultipartUploadResult>");
    }
    // The abort has to name the upload id handed out above; a DELETE without it falls through to
    // the 500 and leaves the flag unset.
    if (method == "DELETE" && target.find("uploadId=u-1") != std::string::npos) {
      aborted = true;
      return FakeS3::reply(204);
    }
    // Uploaded parts end up here, so the upload begins well and fails at its first part.
    return FakeS3::reply(500, "<Error><Code>InternalError</Code></Error>");
  });
  S3Settings s = fakeSettings(fake.endpoint());
  // The smallest part size makes the writer send a part after few writes.
  s.partBytes = kMinPartBytes;
  auto store = openS3Store(s);
  ASSERT_TRUE(store) << store.error().message();
  auto w = (*store)->create("RefusedUploadXxxxxxxxx");
  ASSERT_TRUE(w);
  std::string piece(1 << 20, 'p');
  Result<> r;
  // Writes up to 9 MiB in pieces of 1 MiB and stops at the first failure. The refusal must come
  // out of write() within that amount, without waiting for finish().
  for (int i = 0; i < 9 && r; ++i) r = (*w)->write(piece.data(), piece.size());
  ASSERT_FALSE(r) << "the refused part went unnoticed";
  EXPECT_TRUE(r.error().find(ErrorKind::unavailable));
  // A writer that has failed once must not report success later, or a blob with a missing part
  // would pass as stored.
  EXPECT_FALSE((*w)->finish());
  // Destroying the writer is the last chance to abort. The flag is read right afterwards with no
  // waiting, so the DELETE must have reached the service by the time the destructor returns.
  w->reset();
  EXPECT_TRUE(aborted.load());
}

// Against the real service: a relay that stopped mid-upload left a
// multipart upload that nobody will complete, and one that stopped between
// completing an upload and committing its record left an object that no
// record names. Neither is touched while an upload could still be running.
TEST(S3StoreSweep, AbandonedUploadsAndObjectsGoOnceNoUploadCouldStillRun) {
  if (!haveS3()) GTEST_SKIP() << noS3Reason();
  S3Settings s = freshS3Bucket();
  S3Client client(s.location, s.credentials, s.timeouts);
  const std::string key = s.location.prefix + "CutOffUploadXxxxxxxxxx";
  // Begins a multipart upload through the bare client and never completes it, which leaves the
  // same trace as a relay that stopped midway.
  auto begun = client.send(S3Request{"POST", key, {{"uploads", ""}}, {}, {}});
  ASSERT_TRUE(begun && begun->status == 200) << begun->body;
  auto uploads = [&] {
    auto list = client.send(S3Request{"GET", "", {{"uploads", ""}}, {}, {}});
    // A failed listing yields 99, which matches neither the 1 nor the 0 expected below, so it
    // can't pass for a real count.
    return list ? parseUploadPage(list->body).value().uploads.size() : size_t{99};
  };
  ASSERT_EQ(uploads(), 1u);
  auto put = client.send(
      S3Request{"PUT", s.location.prefix + "NoRecordXxxxxxxxxxxxxx", {}, "finished", {}});
  ASSERT_TRUE(put && put->status == 200);
  auto objects = [&] {
    auto list = client.send(S3Request{"GET", "", {{"list-type", "2"}}, {}, {}});
    return list ? parseObjectPage(list->body).value().objects.size() : size_t{99};
  };
  // Another relay's upload of an hour may still be going on; the orphans'
  // grace is as long by default.
  s.orphanGrace = std::chrono::seconds(0);
  auto patient = openS3Store(s);
  ASSERT_TRUE(patient);
  // The callback answers false for everything, so no record claims the object. Even so nothing may
  // go: with orphanGrace at zero, abandonAfter at its default is all that holds the sweep back.
  EXPECT_EQ((*patient)->removeOrphans([](auto&) { return false; }), 0u);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(objects(), 1u);
  s.abandonAfter = std::chrono::seconds(1);
  // The settings are handed over at opening, so the shorter limit needs a new store.
  auto sweeper = openS3Store(s);
  ASSERT_TRUE(sweeper);
  // The sweep is repeated because both leftovers must first grow older than one second. Both
  // counts have to be zero in the same round.
  EXPECT_TRUE(eventually([&] {
    (*sweeper)->removeOrphans([](auto&) { return false; });
    return uploads() == 0 && objects() == 0;
  }));
}

}  // namespace
}  // namespace mervanto::relay::test
