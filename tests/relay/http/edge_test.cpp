// What one hostile client can do to the relay's HTTP edge, over raw
// connections: framing the relay cannot read is refused and the connection
// closed, a chunk line or trailer cannot grow its memory, a slow body holds
// no worker, nothing of one request leaks into the next, and a refused
// client cannot keep its connection by dribbling bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/raw_connection.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace mervanto::relay::test {
namespace {

using namespace std::chrono_literals;

std::string chunkedHead(const std::string& path = "/api/auth/challenge") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

class EdgeTest : public ::testing::Test {
 protected:
  explicit EdgeTest(RelayConfig config = {}) : server(dir.path(), std::move(config)) {}

  mervanto::test::TempDir dir;
  RunningRelay server;
};

TEST_F(EdgeTest, FramingTheRelayCannotReadIsRefusedAndTheConnectionClosed) {
  const std::string json = R"({"email":"nobody@example.com"})";
  const std::string chunked = "1e\r\n" + json + "\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"chunked, with an extension and a trailer",
       chunkedHead() + "1e;name=value\r\n" + json + "\r\n0\r\nX-Checksum: abc\r\n\r\n",
       404, false},
      {"a coding other than chunked",
       "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + json,
       400, true},
      {"chunked after another coding",
       "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           chunked,
       400, true},
      {"two codings in two fields",
       "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + chunked,
       400, true},
      {"a chunk size that is not hex", chunkedHead() + "zz\r\n" + json + "\r\n0\r\n\r\n",
       400, true},
      {"a chunked body past the megabyte a JSON request may have",
       chunkedHead() + "110000\r\n" + std::string(0x110000, ' ') + "\r\n0\r\n\r\n",
       413, true},
  };
  for (const Case& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    std::string reply = conn.readReply();
    EXPECT_EQ(replyStatus(reply), c.status) << c.what << "\n" << reply;
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << c.what;
    if (c.closes) {
      // Nothing after the refusal is read as a request of its own.
      conn.send("GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(conn.closedWithin(5s)) << c.what;
    } else {
      conn.send("GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(replyStatus(conn.readReply()), 200) << c.what;
    }
  }
}

TEST_F(EdgeTest, AChunkLineOrTrailerWithoutEndIsRefusedWithoutBeingHeld) {
  // Without a limit, the relay would take all of it into memory; with one,
  // it refuses once its buffer is full, and the sender is cut off after at
  // most the socket buffers and the short drain.
  constexpr size_t kEndless = 64 << 20;
  struct Case {
    const char* what;
    std::string start;
  };
  const Case cases[] = {
      {"chunk extension", chunkedHead() + "1;a="},
      {"trailer", chunkedHead() + "5\r\nhello\r\n0\r\nX-Trailer: "},
  };
  for (const Case& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.start));
    std::atomic<size_t> sent{0};
    std::thread sender([&] { sent = conn.sendFill('x', kEndless, 60s); });
    std::string reply = conn.readHead();
    sender.join();
    EXPECT_EQ(replyStatus(reply), 431) << c.what;
    EXPECT_LT(sent.load(), kEndless / 2) << c.what << ": the relay kept reading";
  }
}

TEST_F(EdgeTest, ARequestAfterAHeadIsAnsweredAsItself) {
  RawConnection conn(server.port());
  conn.send("HEAD /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = conn.readHead();
  ASSERT_EQ(replyStatus(head), 200) << head;
  // A broken head on the same connection: its refusal has a body, as a
  // reply to anything but HEAD must.
  conn.send("GET /api/info HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n");
  std::string reply = conn.readReply();
  EXPECT_EQ(replyStatus(reply), 400) << reply;
  EXPECT_NE(reply.find("{\"error\":\"bad_request\""), std::string::npos) << reply;
  EXPECT_TRUE(conn.closedWithin(5s));
}

TEST_F(EdgeTest, ARefusedClientDribblingBytesLosesItsConnectionSoon) {
  RawConnection conn(server.port());
  conn.send("POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
  ASSERT_EQ(replyStatus(conn.readReply()), 400);
  // Two bytes every quarter second, each well inside a deadline that would
  // start again with every read, until the relay no longer takes them.
  auto start = std::chrono::steady_clock::now();
  while (conn.send("ab") && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the relay still reads them";
}

class TwoWorkers : public EdgeTest {
 protected:
  static RelayConfig twoWorkers() {
    RelayConfig c;
    c.threads = 2;
    return c;
  }
  TwoWorkers() : EdgeTest(twoWorkers()) {}
};

TEST_F(TwoWorkers, SlowChunkedBodiesHoldNoWorker) {
  // As many bodies as workers, each dripping five bytes at a time (of
  // blanks inside the JSON) until the requests beside them are done.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send(chunkedHead() + "9\r\n{\"email\":\r\n"));
  }
  std::atomic<int> drips{0};
  std::atomic<bool> othersDone{false};
  std::thread dripper([&] {
    while (!othersDone && drips < 300) {
      for (auto& c : slow) c->send("5\r\n     \r\n");
      ++drips;
      std::this_thread::sleep_for(200ms);
    }
    for (auto& c : slow) c->send("15\r\n\"nobody@example.com\"}\r\n0\r\n\r\n");
  });
  ASSERT_TRUE(mervanto::test::eventually([&] { return drips >= 2; }));

  httplib::Client http = server.client();
  http.set_read_timeout(1s);
  for (int i = 0; i < 3; ++i) {
    Answer info = getJson(http, "/api/info");
    EXPECT_EQ(info.status, 200) << "request " << i << " waited for a slow body";
  }
  othersDone = true;
  dripper.join();
  // The slow bodies, once whole, are answered as any other.
  for (auto& c : slow) {
    std::string reply = c->readReply();
    EXPECT_EQ(replyStatus(reply), 404) << reply;
  }
}

}  // namespace
}  // namespace mervanto::relay::test
