// Transfers whose other side keeps the connection open but stops moving
// bytes end after the stall limit; the wait for the reply headers is not a
// stall and keeps its own, longer limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/client.h"
#include "net/test_server.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

using namespace std::chrono_literals;

constexpr auto kStall = 400ms;

// A server thread that takes a request head and some of its body, then
// neither reads nor answers until the test lets it go.
class SilentPeer {
 public:
  SilentPeer() : listener_(test::listenOnLoopback()) {
    // A small receive window, so the sender's buffers fill soon.
    int small = 4096;
    ::setsockopt(listener_.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this] {
      int conn = ::accept(listener_.fd, nullptr, nullptr);
      char buf[4096];
      size_t got = 0;
      while (got < 64 * 1024) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      test::eventually([&] { return released_.load(); }, 60s);
      ::close(conn);
    });
  }
  ~SilentPeer() {
    released_ = true;
    thread_.join();
    ::close(listener_.fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

 private:
  test::LoopbackListener listener_;
  std::atomic<bool> released_ = false;
  std::thread thread_;
};

TEST(StallTest, UploadThatTheServerStopsTakingEnds) {
  SilentPeer peer;
  test::TempDir dir;
  test::writeFile(dir / "f", std::string(32 << 20, 'x'));
  auto client = newClient(peer.url());
  client->http().limits.stall = kStall;
  uploadReply reply;
  auto r = client->upload({}, dir / "f", into(reply));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "upload failed: Post \"" + peer.url() + "/api/files\": no data moved for 0.4 s");
}

TEST(StallTest, DownloadThatStopsHalfWayEnds) {
  test::TestServer srv;
  std::atomic<bool> released = false;
  const std::string half(200'000, 'd');
  srv.http.Get("/api/files/x/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(2 * half.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(half.data(), half.size());
                               test::eventually([&] { return released.load(); }, 60s);
                               return false;
                             });
  });
  srv.start();
  auto client = newClient(srv.url());
  client->http().limits.stall = kStall;
  size_t received = 0;
  auto r = client->download("x", [&](std::string_view chunk) -> Result<> {
    received += chunk.size();
    return {};
  });
  released = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download was cut off: no data moved for 0.4 s");
  EXPECT_EQ(received, half.size());
}

TEST(StallTest, ASlowReplyIsNotAStall) {
  // The server takes the whole body, thinks for longer than the stall
  // limit, then answers: only the reply-header limit applies to that wait.
  test::TestServer srv;
  srv.http.Post("/api/files", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3 * kStall);
    res.status = 201;
    res.set_content(R"({"id":"AbCdEfGhIjKlMnOpQrStUv","url":"https://x/f/AbCdEfGhIjKlMnOpQrStUv",)"
                    R"("recipient":"b@x","size_bytes":5,"max_downloads":1,)"
                    R"("expires_at":"2030-01-01T00:00:00Z"})",
                    "application/json");
  });
  srv.start();
  test::TempDir dir;
  test::writeFile(dir / "f", "hello");
  auto client = newClient(srv.url());
  client->http().limits.stall = kStall;
  uploadReply reply;
  auto r = client->upload({}, dir / "f", into(reply));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reply.ID, "AbCdEfGhIjKlMnOpQrStUv");
}

}  // namespace
}  // namespace mervanto
