// A peer that sends or takes a large part of a body quickly and then stops
// while keeping its connection open: the relay gives up after the stall
// limit, not after the time the bytes so far were worth at the minimum
// rate. A stalled upload frees its worker and its partial file; a stalled
// download is given back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "relay_fixture.h"
#include "support/eventually.h"

namespace mervanto::relay::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBobFp = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// A connection to the relay, with a small receive window when asked, so
// that a reply it stops reading soon fills every buffer on the way.
int connectTo(int port, bool smallWindow = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (smallWindow) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

size_t partialFiles(const std::filesystem::path& data) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data / "files")) {
    if (e.path().extension() == ".part") ++n;
  }
  return n;
}

// A relay whose stall limit is stallMs, with Alice and Bob signed in.
template <int stallMs>
class RelayWithStallLimit : public ::testing::Test {
 protected:
  static RelayConfig config() {
    RelayConfig c;
    c.threads = 1;  // one stalled upload would hold the only worker
    c.stallLimit = std::chrono::milliseconds(stallMs);
    return c;
  }

  // A file from Alice to Bob, larger than every buffer on the way.
  std::string sentToBob(size_t bytes) {
    UploadForm form;
    form.recipient = "bob@example.com";
    form.fingerprint = kBobFp;
    form.content = std::string(bytes, 'p');
    Answer sent = upload(http, alice, form);
    EXPECT_EQ(sent.status, 201) << sent.raw;
    return sent.body.value("id", "");
  }

  // Starts a download of the file that takes the first bytes and no more.
  int stalledDownload(const std::string& id) {
    int fd = connectTo(server.port(), true);
    sendAll(fd, "GET /api/files/" + id + "/download HTTP/1.1\r\nHost: relay\r\n"
                "Authorization: Bearer " + bob + "\r\n\r\n");
    char buf[4096];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the reply has begun
    return fd;
  }

  mervanto::test::TempDir dir;
  RunningRelay server{dir.path(), config()};
  httplib::Client http = server.client();
  std::string alice = accountWithToken(server.relay(), "alice@example.com",
                                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  std::string bob = accountWithToken(server.relay(), "bob@example.com", kBobFp);
};

using StallTest = RelayWithStallLimit<500>;

TEST_F(StallTest, StalledUploadFreesItsWorkerAndPartialFile) {
  const std::string boundary = "b0undary";
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"recipient\"\r\n\r\n"
                     "bob@example.com\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"recipient_fingerprint\"\r\n\r\n" +
                     kBobFp + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"ttl_hours\"\r\n\r\n24\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"max_downloads\"\r\n\r\n1\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"payload.pgp\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  int fd = connectTo(server.port());
  sendAll(fd, "POST /api/files HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + alice +
                  "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  "\r\nContent-Length: " + std::to_string(head.size() + (64 << 20)) +
                  "\r\n\r\n" + head);
  // Four MiB at once, then nothing: at the minimum rate those bytes alone
  // would be worth over a quarter of an hour.
  sendAll(fd, std::string(4 << 20, 'x'));
  ASSERT_TRUE(mervanto::test::eventually([&] { return partialFiles(dir / "data") == 1; }));

  // The only worker is free again once the stall limit has passed.
  Answer info = getJson(http, "/api/info");
  EXPECT_EQ(info.status, 200) << info.raw;
  EXPECT_TRUE(mervanto::test::eventually([&] { return partialFiles(dir / "data") == 0; }));
  ::close(fd);
}

TEST_F(StallTest, StalledDownloadIsGivenBack) {
  std::string id = sentToBob(24 << 20);
  int fd = stalledDownload(id);
  auto left = [&] {
    return getJson(http, "/api/files/" + id, bob).body.value("downloads_left", -1);
  };
  EXPECT_EQ(left(), 0);
  EXPECT_TRUE(mervanto::test::eventually([&] { return left() == 1; }));
  ::close(fd);

  auto whole = http.Get("/api/files/" + id + "/download", {{"Authorization", "Bearer " + bob}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), size_t{24} << 20);
}

// While the only download is on its way, the file is neither gone nor
// free: the record and a second download say so.
using InFlightTest = RelayWithStallLimit<60'000>;

TEST_F(InFlightTest, ADownloadInFlightIsAnsweredAsSuch) {
  std::string id = sentToBob(24 << 20);
  Answer before = getJson(http, "/api/files/" + id, bob);
  EXPECT_EQ(before.body.value("status", ""), "waiting");
  int fd = stalledDownload(id);

  Answer record = getJson(http, "/api/files/" + id, bob);
  EXPECT_EQ(record.body.value("status", ""), "downloading");
  EXPECT_EQ(record.body.value("downloads_left", -1), 0);
  Answer inbox = getJson(http, "/api/files", bob);
  ASSERT_EQ(inbox.body["received"].size(), 1u);
  EXPECT_EQ(inbox.body["received"][0].value("status", ""), "downloading");
  Answer second = getJson(http, "/api/files/" + id + "/download", bob);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body.value("error", ""), "download_in_progress");
  EXPECT_EQ(second.body.value("message", ""),
            "a download of this file is in progress; try again shortly");

  // The first one breaks off: the download is back, and the file with it.
  ::close(fd);
  EXPECT_TRUE(mervanto::test::eventually([&] {
    return getJson(http, "/api/files/" + id, bob).body.value("status", "") == "waiting";
  }));
  auto whole = http.Get("/api/files/" + id + "/download", {{"Authorization", "Bearer " + bob}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
}

}  // namespace
}  // namespace mervanto::relay::test
