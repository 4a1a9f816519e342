// A streamed reply (a body pulled from an object store) whose store fails
// while the piece before is still being written to a slow client: the
// reply is cut off, the endpoint hears it was not delivered, and nothing
// more is pulled from the broken store.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "relay/http/server.h"
#include "relay/log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace mervanto::relay::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 256 * 1024;  // the edge's piece

// Sends the relay's log (standard error) to a file while it lives, so a
// test can wait for a line the edge writes; the log is on meanwhile (the
// relay fixture turns it off) and off again after, as the fixture leaves it.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(2)), path_(path) {
    setLogging(true);
    std::fflush(stderr);
    FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrToFile() {
    setLogging(false);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  bool has(const std::string& text) const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
  }

 private:
  int saved_;
  std::string path_;
};

// A client connection whose buffers are small, so a piece of the reply
// stays unwritten until the client reads.
int slowClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096, segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(StreamReplyTest, AStoreFailingWhileAPieceIsWrittenCutsTheReplyAndReportsIt) {
  struct Case {
    const char* what;
    size_t pieces;  // the store fails on the second
  };
  const Case cases[] = {
      {"the store fails on the last piece", 2},
      {"the store fails on a middle piece", 3},
  };
  for (const Case& c : cases) {
    mervanto::test::TempDir dir;
    std::atomic<int> reads{0}, readsAfterFailure{0}, finishedCalls{0};
    std::atomic<bool> failed{false}, delivered{true};
    const int64_t size = static_cast<int64_t>(c.pieces * kPiece);
    http::Listen listen;
    listen.host = "127.0.0.1";
    auto opened = http::Server::open(listen, {}, [&](http::Request&) {
      http::Response r;
      r.contentType = "application/octet-stream";
      r.stream = std::make_shared<http::StreamBody>();
      r.stream->size = size;
      r.stream->read = [&](char* buf, size_t n) -> Result<size_t> {
        if (failed) ++readsAfterFailure;
        if (reads++ > 0) {
          failed = true;
          return fail("the object store went away");
        }
        std::fill_n(buf, n, 'x');
        return n;
      };
      r.stream->finished = [&](bool d) {
        delivered = d;
        ++finishedCalls;
      };
      return r;
    });
    ASSERT_TRUE(opened) << opened.error().message();
    std::unique_ptr<http::Server> server = std::move(*opened);
    std::thread serving([&] { server->run(); });
    {
      StderrToFile log(dir.path() / "relay.log");
      int fd = slowClient(server->port());
      ASSERT_GE(fd, 0);
      const std::string get = "GET /blob HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(get.size()));
      // The client reads nothing until the edge has heard of the failure,
      // so the first piece is still being written when it does.
      EXPECT_TRUE(mervanto::test::eventually(
          [&] { return log.has("reading the stored file failed"); }))
          << c.what;
      int64_t got = 0;
      char buf[64 * 1024];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += n;
      }
      ::close(fd);
      EXPECT_LT(got, size) << c.what << ": a reply cut short of its length";
      EXPECT_TRUE(mervanto::test::eventually([&] { return finishedCalls.load() > 0; }))
          << c.what << ": the endpoint never heard how its download ended";
    }
    EXPECT_EQ(finishedCalls.load(), 1) << c.what;
    EXPECT_FALSE(delivered.load()) << c.what;
    EXPECT_EQ(readsAfterFailure.load(), 0) << c.what << ": pulled again from a failed store";
    server->stop();
    serving.join();
  }
}

}  // namespace
}  // namespace mervanto::relay::test
