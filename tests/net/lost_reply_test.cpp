// An upload whose whole body went out but whose reply never came may have
// been stored: the error says so, and how to check, since sending it again
// blindly could store it twice. One cut off half way says nothing of the kind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net/client.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

// Takes one request, reads `keep` bytes of it (all of it when 0, by its
// Content-Length), then hangs up without a word.
std::thread hangUpAfter(const test::LoopbackListener& listener, size_t keep) {
  return std::thread([fd = listener.fd, keep] {
    int conn = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[65536];
    size_t want = keep;
    for (;;) {
      if (want == 0) {
        size_t end = got.find("\r\n\r\n");
        size_t at = got.find("Content-Length: ");
        if (end != std::string::npos && at != std::string::npos) {
          want = end + 4 + std::stoul(got.substr(at + 16));
        }
      }
      if (want != 0 && got.size() >= want) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
    ::close(fd);
  });
}

TEST(LostReply, WholeBodySentButNoReplySaysItMayBeStored) {
  test::TempDir dir;
  test::writeFile(dir / "f", std::string(32 << 20, 's'));
  struct Case {
    const char* name;
    size_t keep;
    std::string start;
  } cases[] = {
      {"all of it", 0,
       "upload failed after the whole file was sent, so the relay may have stored it; check with "
       "`mervanto sent` before sending it again: Post \""},
      // Far more is left than the connection's buffers hold.
      {"the start of it", 1 << 20, "upload failed: Post \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackListener listener = test::listenOnLoopback();
    int small = 64 * 1024;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread server = hangUpAfter(listener, c.keep);
    auto client = newClient("http://127.0.0.1:" + std::to_string(listener.port));
    uploadReply reply;
    auto r = client->upload({}, dir / "f", into(reply));
    server.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.start)) << r.error().message();
  }
}

}  // namespace
}  // namespace mervanto
