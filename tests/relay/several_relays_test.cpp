// Three relay processes over one PostgreSQL database and one blob folder
// (or one S3 bucket) serve as one relay: what one does, the others see, and the rules that
// count (a challenge used once, N downloads of a file) hold across them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "relay/api/auth.h"
#include "relay/blobs/s3_client.h"
#include "relay/blobs/s3_replies.h"
#include "relay_fixture.h"
#include "s3_test_env.h"
#include "support/eventually.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "test_store.h"

namespace mervanto::relay::test {
namespace {

namespace fs = std::filesystem;
using mervanto::test::GeneratedKey;
using mervanto::test::GpgHome;
using mervanto::test::RelayProcess;
using mervanto::test::eventually;

// The address every relay announces, as one service behind a load balancer.
constexpr const char* kPublicUrl = "http://localhost:8443";

// Counts only regular files directly in the folder, so blobs() doesn't include what lies in its
// incoming subfolder. A folder that doesn't exist yet counts as 0 instead of throwing, which lets
// callers poll early.
size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// A connection to a relay by hand, for an upload that stops half way.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("could not connect");
    }
  }
  ~RawConnection() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed check; without it SIGPIPE
  // would end the whole test program.
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until the relay closes the connection, so the request must ask for Connection: close or
  // this would go on waiting.
  std::string readAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

class SeveralRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    // On SQLite each relay would have a database of its own.
    if (!onPostgres()) GTEST_SKIP() << "several relays need PostgreSQL: run the postgresql. tests";
    setUpStore();
    if (IsSkipped()) return;
    database = databaseFor(dir.path());
    for (int i = 0; i < 3; ++i) relays.push_back(start(i));
    alice = gpg.generate("Alice <alice@example.com>");
    bob = gpg.generate("Bob <bob@example.com>");
    aliceToken = account("alice@example.com", alice);
    bobToken = account("bob@example.com", bob);
  }

  // Where the relays keep the files' bytes, beside the shared data folder.
  virtual std::vector<std::string> storeArgs() { return {}; }

  std::unique_ptr<RelayProcess> start(int i, std::vector<std::string> more = {}) {
    fs::path own = dir / ("relay" + std::to_string(i));
    fs::create_directories(own);
    std::vector<std::string> args = {"--data", shared().string(), "--database", database,
                                     "--public-url", kPublicUrl, "--mail-dir",
                                     (dir / "mail").string()};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> store = storeArgs();
    args.insert(args.end(), store.begin(), store.end());
    return std::make_unique<RelayProcess>(own, std::move(args));
  }

  virtual void setUpStore() {}

  // An upload by hand at relay i of a file of fileBytes, sent half way:
  // the connection, and what is left to send.
  std::pair<std::unique_ptr<RawConnection>, std::string> beginUpload(int i, size_t fileBytes) {
    auto conn = std::make_unique<RawConnection>(relays[static_cast<size_t>(i)]->port());
    const std::string b = "XyZbOuNdArY";
    std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"recipient\"\r\n\r\n" +
                       "bob@example.com\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"recipient_fingerprint\"\r\n\r\n" +
                       bob.fingerprint + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.pgp\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + b + "--\r\n";
    conn->send("POST /api/files HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + aliceToken +
               "\r\nContent-Type: multipart/form-data; boundary=" + b +
               "\r\nContent-Length: " + std::to_string(head.size() + fileBytes + tail.size()) +
               "\r\n\r\n" + head + std::string(fileBytes / 2, 'h'));
    return std::make_pair(std::move(conn), std::string(fileBytes - fileBytes / 2, 'h') + tail);
  }

  fs::path shared() const { return dir / "shared"; }
  fs::path blobs() const { return shared() / "files"; }

  httplib::Client client(int i) {
    httplib::Client c("127.0.0.1", relays[static_cast<size_t>(i)]->port());
    c.set_read_timeout(30);
    return c;
  }

  // A challenge from relay `from`, signed for the one service.
  std::pair<std::string, std::string> signedChallenge(int from, const std::string& email,
                                                      const GeneratedKey& key) {
    auto c = client(from);
    Answer a = postJson(c, "/api/auth/challenge", {{"email", email}});
    EXPECT_EQ(a.status, 200) << a.raw;
    std::string id = a.body.value("challenge_id", ""), nonce = a.body.value("nonce", "");
    // The signature covers the public URL and not the port of the relay that gave the challenge,
    // so another relay can verify it.
    return {id, gpg.detachSign(key.fingerprint, authMessage(kPublicUrl, id, nonce))};
  }

  // Registered at the first relay, verified at the second with a challenge
  // from the third.
  std::string account(const std::string& email, const GeneratedKey& key) {
    auto c0 = client(0), c1 = client(1);
    EXPECT_EQ(postJson(c0, "/api/register", {{"email", email}, {"public_key", key.publicKey}}).status,
              200);
    auto [id, sig] = signedChallenge(2, email, key);
    // All relays write mail to one folder, so the code is found there whichever of them sent it.
    std::string code = mervanto::test::mailedCode(dir / "mail", email);
    Answer v = postJson(c1, "/api/register/verify",
                        {{"email", email}, {"code", code}, {"challenge_id", id}, {"signature", sig}});
    EXPECT_EQ(v.status, 200) << v.raw;
    return v.body.value("token", "");
  }

  // Sends from Alice to Bob for 24 hours. A failure is recorded without ending the test, since
  // ASSERT can't be used in a function that returns a value.
  std::string uploadAt(int i, const std::string& content, int downloads = 1) {
    auto c = client(i);
    Answer up = upload(c, aliceToken,
                       {"bob@example.com", bob.fingerprint, "24", std::to_string(downloads), content});
    EXPECT_EQ(up.status, 201) << up.raw;
    return up.body.value("id", "");
  }

  // n downloads of the file at once, spread over the relays from `first`
  // on: how many got it whole, and how many were told it is gone.
  std::pair<int, int> downloadAtOnce(const std::string& fileId, const std::string& content, int n,
                                     int first) {
    std::atomic<int> delivered{0}, refused{0};
    std::vector<std::thread> downloaders;
    const int spread = 3 - first;
    for (int i = 0; i < n; ++i) {
      downloaders.emplace_back([&, i] {
        auto c = client(first + i % spread);
        Answer a = getJson(c, "/api/files/" + fileId + "/download", bobToken);
        if (a.status == 200 && a.raw == content) {
          ++delivered;
        } else if (a.status == 404 || a.status == 409 || a.status == 410) {
          ++refused;
        }
      });
    }
    for (auto& t : downloaders) t.join();
    return {delivered.load(), refused.load()};
  }

  // Declared first and so destroyed last, after the relay processes that work inside it.
  mervanto::test::TempDir dir;
  std::string database;
  std::vector<std::unique_ptr<RelayProcess>> relays;
  GpgHome gpg;
  GeneratedKey alice, bob;
  std::string aliceToken, bobToken;
};

TEST_F(SeveralRelays, SignInAndUploadsAreSharedAndAChallengeIsTakenOnce) {
  auto [id, sig] = signedChallenge(0, "alice@example.com", alice);
  auto c1 = client(1), c2 = client(2);
  Answer token = postJson(c1, "/api/auth/token", {{"challenge_id", id}, {"signature", sig}});
  ASSERT_EQ(token.status, 200) << token.raw;
  // The same challenge and signature at another relay: the first use has to be visible there
  // through the database.
  Answer again = postJson(c2, "/api/auth/token", {{"challenge_id", id}, {"signature", sig}});
  EXPECT_EQ(again.status, 401) << again.raw;
  EXPECT_EQ(again.body.value("error", ""), "bad_challenge");
  Answer me = getJson(c2, "/api/me", token.body.value("token", ""));
  EXPECT_EQ(me.status, 200) << me.raw;

  std::string fileId = uploadAt(0, "sealed at the first relay");
  for (int i : {1, 2}) {
    auto c = client(i);
    Answer list = getJson(c, "/api/files", bobToken);
    ASSERT_EQ(list.status, 200) << list.raw;
    ASSERT_EQ(list.body["received"].size(), 1u) << "relay " << i;
    EXPECT_EQ(list.body["received"][0].value("id", ""), fileId);
  }
}

TEST_F(SeveralRelays, FortyDownloadsOverThreeRelaysOfATenDownloadFile) {
  std::string content(200 * 1024, 'q');
  std::string fileId = uploadAt(0, content, 10);
  auto [delivered, refused] = downloadAtOnce(fileId, content, 40, 0);
  EXPECT_EQ(delivered, 10);
  EXPECT_EQ(refused, 30);
  // The last download ends after its bytes are out; its relay then removes
  // the record and the blob.
  mervanto::test::eventually([&] { return filesIn(blobs()) == 0; });
  EXPECT_EQ(filesIn(blobs()), 0u);
  for (int i = 0; i < 3; ++i) {
    auto c = client(i);
    EXPECT_EQ(getJson(c, "/api/files/" + fileId, bobToken).status, 404);
  }
}

TEST_F(SeveralRelays, ARelayKilledMidUploadLosesNothingAcknowledgedAndLeavesNothing) {
  std::string kept = uploadAt(1, "acknowledged before the crash");
  // Past what the relay buffers before it starts on a request.
  auto halfUpload = [&](int relay) { return beginUpload(relay, 4 << 20); };
  auto waitForIncoming = [&](size_t n) {
    mervanto::test::eventually([&] { return filesIn(blobs() / "incoming") >= n; });
    return filesIn(blobs() / "incoming");
  };

  auto [cut, unused] = halfUpload(1);
  ASSERT_EQ(waitForIncoming(1), 1u);
  ::kill(relays[1]->pid(), SIGKILL);
  relays[1]->stop();  // reaps it
  cut.reset();

  // Another relay is mid-upload while the killed one comes back and cleans
  // up after itself: only the abandoned file goes.
  auto [going, rest] = halfUpload(2);
  ASSERT_EQ(waitForIncoming(2), 2u);
  relays[1] = start(1);
  EXPECT_EQ(filesIn(blobs() / "incoming"), 1u);
  going->send(rest);
  std::string reply = going->readAll();
  EXPECT_NE(reply.find("HTTP/1.1 201"), std::string::npos) << reply;
  EXPECT_EQ(filesIn(blobs() / "incoming"), 0u);
  EXPECT_EQ(filesIn(blobs()), 2u);  // the acknowledged file and the finished one

  auto c0 = client(0);
  Answer list = getJson(c0, "/api/files", bobToken);
  ASSERT_EQ(list.body["received"].size(), 2u) << list.raw;
  Answer got = getJson(c0, "/api/files/" + kept + "/download", bobToken);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.raw, "acknowledged before the crash");
}

// The same three relays with the files' bytes in one S3 bucket (on the
// throwaway Ceph) instead of a shared folder.
class SeveralRelaysOnS3 : public SeveralRelays {
 protected:
  void setUpStore() override {
    if (!haveS3()) GTEST_SKIP() << noS3Reason();
    s3 = freshS3Bucket();
    std::ofstream(dir / "s3-keys") << "access_key = " << s3.credentials.accessKey
                                   << "\nsecret_key = " << s3.credentials.secretKey << "\n";
  }

  std::vector<std::string> storeArgs() override {
    return {"--blobs",
            "s3://" + s3.location.bucket + "/" + s3.location.prefix +
                "?endpoint=" + s3.location.endpoint,
            "--s3-credentials", (dir / "s3-keys").string(), "--s3-part-bytes",
            std::to_string(kMinPartBytes)};
  }

  S3Client bucket() { return S3Client(s3.location, s3.credentials, s3.timeouts); }
  size_t objects() {
    auto list = bucket().send(S3Request{"GET", "", {{"list-type", "2"}}, {}, {}});
    return list ? parseObjectPage(list->body).value().objects.size() : 99;
  }
  size_t multipartUploads() {
    auto list = bucket().send(S3Request{"GET", "", {{"uploads", ""}}, {}, {}});
    return list ? parseUploadPage(list->body).value().uploads.size() : 99;
  }

  S3Settings s3;
};

TEST_F(SeveralRelaysOnS3, UploadedAtOneDownloadedAtAnotherExactlyAsOftenAsAllowed) {
  // Three parts' worth, so the upload is a multipart one.
  std::string content(2 * kMinPartBytes + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 5);
  std::string fileId = uploadAt(0, content, 4);
  EXPECT_EQ(objects(), 1u);
  // At the two relays it was not uploaded at.
  auto [delivered, refused] = downloadAtOnce(fileId, content, 12, 1);
  EXPECT_EQ(delivered, 4);
  EXPECT_EQ(refused, 8);
  EXPECT_TRUE(eventually([&] { return objects() == 0; }));
  auto c0 = client(0);
  EXPECT_EQ(getJson(c0, "/api/files/" + fileId, bobToken).status, 404);
}

TEST_F(SeveralRelaysOnS3, ARelayKilledMidUploadLeavesNoObjectAndTheSweepAbortsItsUpload) {
  // Past one part: the killed relay has a multipart upload under way.
  auto [cut, rest] = beginUpload(1, 3 * kMinPartBytes);
  ASSERT_TRUE(eventually([&] { return multipartUploads() == 1; }, std::chrono::seconds(30)));
  ::kill(relays[1]->pid(), SIGKILL);
  relays[1]->stop();  // reaps it
  cut.reset();
  EXPECT_EQ(objects(), 0u);
  auto c0 = client(0);
  EXPECT_EQ(getJson(c0, "/api/files", bobToken).body["received"].size(), 0u);
  EXPECT_EQ(multipartUploads(), 1u);

  // A relay that knows no upload can have run a second sweeps it away, once
  // this one is older than that.
  auto list = bucket().send(S3Request{"GET", "", {{"uploads", ""}}, {}, {}});
  ASSERT_TRUE(list);
  int64_t initiated = parseUploadPage(list->body).value().uploads.at(0).initiated;
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > initiated + 1; }));
  relays[1] = start(1, {"--s3-abandon-after", "1"});
  EXPECT_TRUE(eventually([&] { return multipartUploads() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(objects(), 0u);
}

}  // namespace
}  // namespace mervanto::relay::test
