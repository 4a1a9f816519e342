// JSON calls against a live in-process server: what every request carries,
// how replies become records or errors, and the client's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/version.h"
#include "net/client.h"
#include "net/test_server.h"

namespace mervanto {
namespace {

using test::TestServer;

void replyJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

TEST(CallTest, RequestsCarryTheStandardHeadersAndTheTokenOnlyOnceSet) {
  TestServer srv;
  std::vector<httplib::Request> seen;
  std::mutex mu;
  srv.http.Post("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    res.set_header("Set-Cookie", "session=abc");
    replyJson(res, 200, "{}");
  });
  srv.http.Get("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    replyJson(res, 200, "{}");
  });
  srv.start();

  auto client = newClient(srv.url());
  ASSERT_TRUE(client->call("POST", "/api/echo", RequestBody{{"email", "a@b.c"}}));
  client->token = "tok123";
  ASSERT_TRUE(client->call("GET", "/api/echo"));

  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.get_header_value("User-Agent"), std::string("mervanto/") + kVersion);
    EXPECT_EQ(req.get_header_value("Accept"), "application/json");
    EXPECT_FALSE(req.has_header("Cookie")) << "cookies are never kept";
    EXPECT_FALSE(req.has_header("Expect"));
    EXPECT_FALSE(req.has_header("Transfer-Encoding"));
  }
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].get_header_value("Authorization"), "Bearer tok123");
  EXPECT_FALSE(seen[1].has_header("Content-Type")) << "no body, no Content-Type";
  // One connection, kept open between the two calls.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST(CallTest, BodyMembersAreSortedAndEscapedCompactly) {
  TestServer srv;
  std::string body, length;
  srv.http.Put("/api/key", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    length = req.get_header_value("Content-Length");
    replyJson(res, 200, "{}");
  });
  srv.start();

  auto client = newClient(srv.url());
  RequestBody members{{"signature", "s"}, {"public_key", "<k&>"}, {"challenge_id", "c"},
                      {"new_signature", "line\nbreak \"q\""}};
  ASSERT_TRUE(client->call("PUT", "/api/key", members));
  EXPECT_EQ(body,
            R"({"challenge_id":"c","new_signature":"line\nbreak \"q\"",)"
            R"("public_key":"\u003ck\u0026\u003e","signature":"s"})");
  EXPECT_EQ(length, std::to_string(body.size()));
}

struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  const char* contentType;
  bool wantRecord;
  std::string wantError;  // empty: success
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, DecodesOrWordsTheError) {
  const ReplyCase& c = GetParam();
  TestServer srv;
  srv.http.Get("/api/info", [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    if (!c.body.empty()) res.set_content(c.body, c.contentType);
  });
  srv.start();

  auto client = newClient(srv.url());
  serverInfo info;
  auto r = client->call("GET", "/api/info", std::nullopt, c.wantRecord ? into(info) : ReplyReader{});
  if (c.wantError.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.wantError);
  if (c.status >= 300) {
    EXPECT_EQ(r.error().kind(), ErrorKind::api);
    EXPECT_EQ(r.error().status(), c.status);
  }
}

const std::string kHugeRecord =
    R"({"max_file_bytes": 5, "pad": ")" + std::string(kMaxReplyBytes, 'x') + R"("})";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    testing::Values(
        ReplyCase{"JsonMessage", 403, R"({"error":"forbidden","message":"not your file"})",
                  "application/json", true, "not your file"},
        ReplyCase{"HtmlErrorPage", 502, "<html><body>Bad gateway</body></html>", "text/html", true,
                  "server returned HTTP 502"},
        ReplyCase{"EmptyMessage", 404, R"({"error":"not_found","message":""})", "application/json",
                  false, "server returned HTTP 404"},
        ReplyCase{"MessageOfWrongType", 400, R"({"message":"m","error":7})", "application/json",
                  false, "server returned HTTP 400"},
        ReplyCase{"EmptyBodyForRecord", 200, "", "", true, "unexpected reply from server (HTTP 200)"},
        ReplyCase{"EmptyBodyNoRecord", 200, "", "", false, ""},
        ReplyCase{"NotJsonNoRecord", 201, "ok", "text/plain", false, ""},
        ReplyCase{"WrongTypeForRecord", 200, R"({"max_file_bytes":"big"})", "application/json", true,
                  "unexpected reply from server (HTTP 200)"},
        ReplyCase{"OverFourMiBIsCut", 200, kHugeRecord, "application/json", true,
                  "unexpected reply from server (HTTP 200)"},
        ReplyCase{"OverFourMiBError", 500, R"({"message":")" + std::string(kMaxReplyBytes, 'y') + "\"}",
                  "application/json", false, "server returned HTTP 500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallTest, RecordMembersMatchWithoutLetterCaseAndUnknownOnesAreIgnored) {
  TestServer srv;
  srv.http.Get("/api/info", [](const httplib::Request&, httplib::Response& res) {
    replyJson(res, 200,
              R"({"MAX_FILE_BYTES":100,"Max_TTL_Hours":24,"whatever":{"x":[1]},"max_downloads":null})");
  });
  srv.start();
  auto client = newClient(srv.url());
  serverInfo info;
  info.MaxDownloads = 9;  // null leaves it as it was
  ASSERT_TRUE(client->call("GET", "/api/info", std::nullopt, into(info)));
  EXPECT_EQ(info.MaxFileBytes, 100);
  EXPECT_EQ(info.MaxTTLHours, 24);
  EXPECT_EQ(info.MaxDownloads, 9);
}

TEST(CallTest, RedirectIsRefusedAndNeverFollowed) {
  TestServer srv;
  std::atomic<int> targetHits = 0;
  srv.http.Post("/api/auth/challenge", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://someone:secret@127.0.0.1:" + std::to_string(srv.port()) +
                                   "/elsewhere");
  });
  srv.http.Get("/api/me", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/elsewhere");
  });
  auto target = [&](const httplib::Request&, httplib::Response& res) {
    ++targetHits;
    replyJson(res, 200, "{}");
  };
  srv.http.Get("/elsewhere", target);
  srv.http.Post("/elsewhere", target);
  srv.start();

  auto client = newClient(srv.url());
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  auto r = client->call("POST", "/api/auth/challenge", RequestBody{{"email", "a@b.c"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not reach " + srv.url() + ": Post \"" + srv.url() +
                "/api/auth/challenge\": server tried to redirect to http://someone:xxxxx@" + host +
                "/elsewhere; not following it");
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);

  // A relative target is named in full.
  r = client->call("GET", "/api/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not reach " + srv.url() + ": Get \"" + srv.url() +
                                     "/api/me\": server tried to redirect to " + srv.url() +
                                     "/elsewhere; not following it");
  EXPECT_EQ(targetHits.load(), 0);
}

TEST(CallTest, ClosedPortNamesBaseMethodAndUrl) {
  int port;
  {
    TestServer gone;
    gone.start();
    port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = newClient(base);
  auto r = client->call("DELETE", "/api/files/abc");
  ASSERT_FALSE(r);
  std::string prefix = "could not reach " + base + ": Delete \"" + base + "/api/files/abc\": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), r.error().message().substr(("could not reach " + base + ": ").size()));
}

TEST(CallTest, TimeLimitsEndAStalledExchange) {
  TestServer srv;
  srv.http.Get("/api/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    replyJson(res, 200, "{}");
  });
  srv.start();

  struct Case {
    const char* name;
    std::chrono::milliseconds call, replyHeaders;
    const char* cause;
  };
  for (const Case& c : {Case{"call limit", std::chrono::milliseconds(600), std::chrono::seconds(300),
                             "timed out"},
                        Case{"reply header limit", std::chrono::seconds(120),
                             std::chrono::milliseconds(600), "timeout awaiting response headers"}}) {
    SCOPED_TRACE(c.name);
    auto client = newClient(srv.url());
    client->http().limits.jsonCall = c.call;
    client->http().limits.replyHeaders = c.replyHeaders;
    auto start = std::chrono::steady_clock::now();
    auto r = client->call("GET", "/api/slow");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("could not reach " + srv.url() + ": Get \""), std::string::npos);
    EXPECT_NE(r.error().message().find(c.cause), std::string::npos) << r.error().message();
    EXPECT_LT(took, std::chrono::milliseconds(2400));
  }
}

}  // namespace
}  // namespace mervanto
