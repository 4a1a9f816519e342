// What operators and load balancers ask a relay: /healthz on the public
// address, /metrics on its own.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace mervanto::relay::test {
namespace {

namespace fs = std::filesystem;

RelayConfig withMetrics() {
  RelayConfig c;
  c.metricsHost = "127.0.0.1";
  c.metricsPort = 0;
  return c;
}

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() : server(dir.path(), withMetrics()), http(server.client()) {}

  std::string metrics() {
    httplib::Client m("127.0.0.1", server.relay().metricsPort());
    auto r = m.Get("/metrics");
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_EQ(r ? r->get_header_value("Content-Type") : "",
              "text/plain; version=0.0.4; charset=utf-8");
    return r ? r->body : "";
  }

  mervanto::test::TempDir dir;
  RunningRelay server;
  httplib::Client http;
};

TEST_F(OperationsTest, HealthSaysWhetherDatabaseAndBlobFolderCanBeReached) {
  auto ok = http.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok\n");
  // The blob folder gone (an unmounted share, say): the balancer must stop
  // sending uploads here.
  fs::path incoming = dir / "data" / "files" / "incoming";
  fs::rename(incoming, dir / "away");
  auto bad = http.Get("/healthz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  // The cause class only: the folder's path is for the log, not for anyone
  // who asks.
  EXPECT_EQ(bad->body, "unhealthy: blobs\n");
  fs::rename(dir / "away", incoming);
  EXPECT_EQ(http.Get("/healthz")->status, 200);
}

TEST_F(OperationsTest, MetricsCountRequestsByRouteBytesAndStoredFiles) {
  std::string alice = accountWithToken(server.relay(), "alice@example.com", "AAAA");
  accountWithToken(server.relay(), "bob@example.com", "BBBB");
  std::string content(100000, 'm');
  ASSERT_EQ(upload(http, alice, {"bob@example.com", "BBBB", "24", "1", content}).status, 201);
  EXPECT_EQ(getJson(http, "/api/info").status, 200);
  EXPECT_EQ(getJson(http, "/api/info").status, 200);
  EXPECT_EQ(getJson(http, "/api/me").status, 401);
  EXPECT_EQ(getJson(http, "/api/files/abcdefghijklmnopqrstuv").status, 401);
  EXPECT_EQ(getJson(http, "/no/such/page/alice@example.com").status, 404);
  // Not served on the public address.
  EXPECT_EQ(getJson(http, "/metrics").status, 404);

  std::string m = metrics();
  for (const char* line : {
           "mervanto_relay_requests_total{method=\"GET\",route=\"/api/info\",status=\"200\"} 2\n",
           "mervanto_relay_requests_total{method=\"GET\",route=\"/api/me\",status=\"401\"} 1\n",
           "mervanto_relay_requests_total{method=\"POST\",route=\"/api/files\",status=\"201\"} 1\n",
           // Paths with IDs or emails are counted under their pattern.
           "mervanto_relay_requests_total{method=\"GET\",route=\"/api/files/*\",status=\"401\"} 1\n",
           "mervanto_relay_requests_total{method=\"other\",route=\"other\",status=\"404\"} 2\n",
           "# TYPE mervanto_relay_connections gauge\n",
           "mervanto_relay_stored_files 1\n",
           "mervanto_relay_stored_bytes 100000\n",
       }) {
    EXPECT_NE(m.find(line), std::string::npos) << line << "in:\n" << m;
  }
  EXPECT_EQ(m.find("alice@example.com"), std::string::npos);
  auto counter = [&](const std::string& name) {
    auto at = m.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(m.substr(at + name.size() + 2));
  };
  EXPECT_GT(counter("mervanto_relay_received_bytes_total"), 100000);
  EXPECT_GT(counter("mervanto_relay_sent_bytes_total"), 0);

  httplib::Client m2("127.0.0.1", server.relay().metricsPort());
  EXPECT_EQ(m2.Get("/api/info")->status, 404);
}

}  // namespace
}  // namespace mervanto::relay::test
