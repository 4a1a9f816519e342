// The HTTP client over WinHTTP against a loopback server: what goes on the
// wire (headers, sized and chunked bodies, the proxy's request line), what
// comes back into the sink, and the failures worded as on Linux (redirect
// refusal, limits, no server).
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "loopback_server.h"
#include "net/client.h"
#include "support/scoped_env.h"

namespace mervanto {
namespace {

using test::LoopbackServer;
using test::replyWith;
using test::SeenRequest;
using namespace std::chrono_literals;

// A body read in uneven pieces, of a size told or not.
class PiecesBody : public BodySource {
 public:
  PiecesBody(std::string text, bool sized) : text_(std::move(text)), sized_(sized) {}
  int64_t size() const override { return sized_ ? static_cast<int64_t>(text_.size()) : -1; }
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), text_.size() - at_, size_t(1000 + at_ % 7777)});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  bool sized_;
  size_t at_ = 0;
};

// Counts the pieces a body arrives in.
class CountingSink : public ReplySink {
 public:
  void begin(const Reply& r) override { announced = r.contentLength; }
  Result<bool> take(std::string_view chunk) override {
    text += chunk;
    ++pieces;
    return true;
  }
  std::string text;
  int pieces = 0;
  int64_t announced = -2;
};

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the sample\n";
  s.resize(n);
  return s;
}

Request request(std::string method, std::string url, std::chrono::milliseconds deadline = {}) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.deadline = deadline;
  return req;
}

// Wine's WinHTTP adds "Content-Length: 0" to a POST sent with no total
// length and then waits for the reply right after the head, so a chunked
// request body, which Windows documents for exactly that call, cannot be
// sent there.
bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool hasLine(const std::string& head, const std::string& line) {
  return ("\r\n" + head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(WinHttp, JsonCallSendsItsHeadersAndReadsTheReply) {
  LoopbackServer srv([](const SeenRequest&) {
    return replyWith(200, R"({"max_file_bytes": 100})", {"Content-Type: application/json"});
  });
  auto client = newClient(srv.url());
  client->token = "tok";
  serverInfo info;
  ASSERT_TRUE(client->call("POST", "/api/x?y=1", RequestBody{{"b", "2"}, {"a", "1"}}, into(info)));
  EXPECT_EQ(info.MaxFileBytes, 100);

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/x?y=1 HTTP/1.1\r\n")) << seen[0].head;
  for (const char* line : {"Content-Type: application/json", "Accept: application/json",
                           "Authorization: Bearer tok", "Content-Length: 17"}) {
    EXPECT_TRUE(hasLine(seen[0].head, line)) << line << " in\n" << seen[0].head;
  }
  EXPECT_NE(seen[0].head.find("User-Agent: mervanto/"), std::string::npos);
  EXPECT_EQ(seen[0].body, R"({"a":"1","b":"2"})");
}

TEST(WinHttp, BodiesGoOutSizedOrChunkedAndComeBackWhole) {
  const std::string big = sample(700'000);
  LoopbackServer srv([&](const SeenRequest& req) {
    if (req.head.starts_with("GET /chunked ")) {
      std::string reply =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < big.size(); at += 50'000) {
        std::string piece = big.substr(at, 50'000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        reply += std::string(size) + "\r\n" + piece + "\r\n";
      }
      return reply + "0\r\n\r\n";
    }
    if (req.head.starts_with("GET ")) return replyWith(200, big);
    return replyWith(200, "{}");
  });
  Http http;
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized" : "chunked");
    if (!sized && runningUnderWine()) {
      std::printf("chunked request body not sent: Wine's WinHTTP cannot\n");
      continue;
    }
    Request req = request("POST", srv.url() + "/up");
    req.body = std::make_unique<PiecesBody>(big, sized);
    BoundedText sink(100);
    auto r = http.send(req, sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    SeenRequest seen = srv.seen().back();
    EXPECT_EQ(seen.chunked, !sized);
    EXPECT_EQ(seen.head.find("Content-Length") != std::string::npos, sized) << seen.head;
    EXPECT_TRUE(seen.body == big);
  }
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    Request req = request("GET", srv.url() + path);
    CountingSink sink;
    auto r = http.send(req, sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->readError);
    EXPECT_TRUE(sink.text == big);
    EXPECT_GT(sink.pieces, 1) << "the body arrives in pieces, not whole";
    EXPECT_EQ(sink.announced, std::string(path) == "/sized" ? int64_t(big.size()) : -1);
  }
  // A sink that has all it wants stops the reading without an error.
  Request req = request("GET", srv.url() + "/sized");
  BoundedText first(10);
  auto r = http.send(req, first);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->readError);
  EXPECT_EQ(first.text(), big.substr(0, 10));
}

// A body that says it is larger than 4 GiB, of zeros.
class HugeBody : public BodySource {
 public:
  int64_t size() const override { return kSize; }
  Result<size_t> read(std::span<char> buf) override {
    std::fill(buf.begin(), buf.end(), '\0');
    return buf.size();
  }
  static constexpr int64_t kSize = (int64_t(1) << 32) + 100;
};

// WinHTTP takes a request's total length in 32 bits; a larger body (a sealed
// file over 4 GiB to a relay that takes one) goes out with its length in a
// header of its own.
TEST(WinHttp, ABodyOver4GiBGoesOutWithItsLength) {
  LoopbackServer srv([](const SeenRequest&) { return replyWith(413, "{}"); }, false);
  Http http;
  Request req = request("POST", srv.url() + "/up", 20s);
  req.body = std::make_unique<HugeBody>();
  BoundedText sink(100);
  auto r = http.send(req, sink);
  // The server refuses it by its head and closes; whether the refusal or
  // the cut reaches the client first is the network's business.
  if (!r) {
    EXPECT_EQ(r.error().message().find("too large"), std::string::npos) << r.error().message();
  }
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(hasLine(seen[0].head, "Content-Length: " + std::to_string(HugeBody::kSize)))
      << seen[0].head;
  EXPECT_EQ(seen[0].head.find("Content-Length: 0"), std::string::npos) << seen[0].head;
}

TEST(WinHttp, RedirectsAreRefusedNamingTheTarget) {
  LoopbackServer srv([](const SeenRequest& req) {
    if (req.head.starts_with("POST /abs"))
      return replyWith(302, "", {"Location: http://someone:secret@127.0.0.1:9/elsewhere"});
    return replyWith(307, "", {"Location: /elsewhere"});
  });
  struct Case {
    const char* method;
    const char* path;
    bool replayable;
    std::string want;  // empty: the reply is handed back
  };
  const Case cases[] = {
      {"POST", "/abs", true,
       "Post \"" + srv.url() +
           "/abs\": server tried to redirect to http://someone:xxxxx@127.0.0.1:9/elsewhere; not "
           "following it"},
      {"GET", "/rel", true,
       "Get \"" + srv.url() + "/rel\": server tried to redirect to " + srv.url() +
           "/elsewhere; not following it"},
      {"PUT", "/stream", false, ""},
  };
  Http http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = request(c.method, srv.url() + c.path);
    req.replayable = c.replayable;
    req.body = std::make_unique<TextBody>("x");
    BoundedText sink(100);
    auto r = http.send(req, sink);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 307);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_EQ(srv.seen().size(), 3u) << "no redirect was followed";
}

TEST(WinHttp, LimitsAndAbsentServersFailNamingMethodAndUrl) {
  LoopbackServer srv([](const SeenRequest&) {
    std::this_thread::sleep_for(2500ms);
    return replyWith(200, "{}");
  });
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline, replyHeaders;
    const char* cause;
  };
  for (const Case& c : {Case{"deadline", 600ms, 300s, "timed out"},
                        Case{"reply headers", 0ms, 600ms, "timeout awaiting response headers"}}) {
    SCOPED_TRACE(c.name);
    Http http;
    http.limits.replyHeaders = c.replyHeaders;
    Request req = request("GET", srv.url() + "/slow", c.deadline);
    BoundedText sink(100);
    auto start = std::chrono::steady_clock::now();
    auto r = http.send(req, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.url() + "/slow\": "));
    EXPECT_NE(r.error().message().find(c.cause), std::string::npos) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
  }

  int closed;
  {
    LoopbackServer gone([](const SeenRequest&) { return std::string(); });
    closed = gone.port();
  }
  Http http;
  std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/api/files/abc";
  Request req = request("DELETE", url);
  BoundedText sink(100);
  auto r = http.send(req, sink);
  ASSERT_FALSE(r);
  std::string prefix = "Delete \"" + url + "\": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  EXPECT_GT(r.error().message().size(), prefix.size());
}

TEST(WinHttp, ProxiesFromTheEnvironmentLoopbackAlwaysDirect) {
  LoopbackServer proxy([](const SeenRequest&) { return replyWith(200, "{}"); });
  LoopbackServer direct([](const SeenRequest&) { return replyWith(200, "{}"); });
  test::ScopedEnv env;
  env.unset("HTTPS_PROXY");
  env.unset("https_proxy");
  env.unset("no_proxy");
  env.unset("http_proxy");
  env.set("HTTP_PROXY", proxy.url());
  {
    Http http;  // reads the environment when made
    Request viaProxy = request("GET", "http://relay.example.invalid/api/info");
    BoundedText sink(100);
    auto r = http.send(viaProxy, sink);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(proxy.seen().size(), 1u);
    // The absolute form of the target, as a proxy is asked (the default
    // port may be spelled out).
    std::string line = proxy.seen()[0].head.substr(0, proxy.seen()[0].head.find("\r\n"));
    EXPECT_TRUE(line == "GET http://relay.example.invalid/api/info HTTP/1.1" ||
                line == "GET http://relay.example.invalid:80/api/info HTTP/1.1")
        << line;

    Request loopback = request("GET", direct.url() + "/api/info");
    r = http.send(loopback, sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(direct.seen().size(), 1u);
    EXPECT_EQ(proxy.seen().size(), 1u);
  }
  env.set("NO_PROXY", "example.invalid");
  Http http;
  Request excluded = request("GET", "http://relay.example.invalid/api/info");
  BoundedText sink(100);
  auto r = http.send(excluded, sink);
  EXPECT_FALSE(r) << "a host NO_PROXY names is reached directly, and .invalid never resolves";
  EXPECT_EQ(proxy.seen().size(), 1u);
}

}  // namespace
}  // namespace mervanto
