// What operators and load balancers ask a relay: /healthz on the public
// address, /metrics on its own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/version.h"
#include "relay_fixture.h"
#include "support/eventually.h"
#include "support/gpg_home.h"
#include "test_store.h"

namespace mervanto::relay::test {
namespace {

namespace fs = std::filesystem;

// Runs a relay in a temporary folder and asks it over two addresses: the public one, through the
// shared client, and the metrics port, through a new client for each read. GoogleTest builds a new
// fixture for each test, so exact counts such as 1 or 2 include no requests from an earlier test.
// The tests send traffic first and then poll the metrics page until the expected lines appear. The
// health tests move a folder the running relay uses out of the way, look at the answer, and put it
// back.
RelayConfig withMetrics() {
  RelayConfig c;
  c.metricsHost = "127.0.0.1";
  // Port 0 lets the system pick a free port; the tests read the real one back through
  // metricsPort().
  c.metricsPort = 0;
  return c;
}

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() : server(dir.path(), withMetrics()), http(server.client()) {}

  // Waits for every line to be on the metrics page: a request is counted
  // once its reply has gone out, which may be just after the client has it.
  std::string metricsWith(const std::vector<std::string>& lines) {
    // Kept outside the lambda so that the last page fetched is still there when the waiting ends,
    // whether or not it matched.
    std::string m;
    mervanto::test::eventually([&] {
      m = metrics();
      for (const std::string& l : lines) {
        // One missing line fails the round, so all the lines must stand on the same page, not on
        // different polls.
        if (m.find(l) == std::string::npos) return false;
      }
      return true;
    });
    // The result of the wait is not used; this second pass names each line still missing and
    // prints the page.
    for (const std::string& l : lines) EXPECT_NE(m.find(l), std::string::npos) << l << "in:\n" << m;
    return m;
  }

  std::string metrics() {
    httplib::Client m("127.0.0.1", server.relay().metricsPort());
    auto r = m.Get("/metrics");
    // A failed fetch counts against the test even if a later poll succeeds. The empty string
    // returned then only keeps the caller from reading a null result.
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_EQ(r ? r->get_header_value("Content-Type") : "",
              "text/plain; version=0.0.4; charset=utf-8");
    return r ? r->body : "";
  }

  // The order of these three matters: the relay needs the folder's path and the client needs the
  // relay's port. They are destroyed in reverse, so the relay is gone before its folder.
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
  // The same running relay must turn healthy again, so the state of the folder is looked up anew
  // and not remembered from the failure.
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
  // No token is passed here or in the next request, so both end in 401; they are still counted,
  // each under its route.
  EXPECT_EQ(getJson(http, "/api/me").status, 401);
  EXPECT_EQ(getJson(http, "/api/files/abcdefghijklmnopqrstuv").status, 401);
  // This request and the one for /metrics below match no route, which is why the line for method
  // and route "other" expects 2.
  EXPECT_EQ(getJson(http, "/no/such/page/alice@example.com").status, 404);
  // Not served on the public address.
  EXPECT_EQ(getJson(http, "/metrics").status, 404);

  // The newline after a value is part of the match: without it, a count of 2 would also be found
  // in 20. The page returned has all these lines, so the checks below read settled counts.
  std::string m = metricsWith({
      "mervanto_relay_requests_total{method=\"GET\",route=\"/api/info\",status=\"200\"} 2\n",
      "mervanto_relay_requests_total{method=\"GET\",route=\"/api/me\",status=\"401\"} 1\n",
      "mervanto_relay_requests_total{method=\"POST\",route=\"/api/files\",status=\"201\"} 1\n",
      // Paths with IDs or emails are counted under their pattern.
      "mervanto_relay_requests_total{method=\"GET\",route=\"/api/files/*\",status=\"401\"} 1\n",
      "mervanto_relay_requests_total{method=\"other\",route=\"other\",status=\"404\"} 2\n",
      "# TYPE mervanto_relay_request_duration_seconds histogram\n",
      "mervanto_relay_request_duration_seconds_bucket{method=\"GET\",route=\"/api/info\","
      "le=\"+Inf\"} 2\n",
      "mervanto_relay_request_duration_seconds_count{method=\"GET\",route=\"/api/info\"} 2\n",
      "mervanto_relay_request_duration_seconds_count{method=\"POST\",route=\"/api/files\"} 1\n",
      "# TYPE mervanto_relay_connections gauge\n",
      "mervanto_relay_stored_files 1\n",
      "mervanto_relay_stored_bytes 100000\n",
      std::string("mervanto_build_info{version=\"") + mervanto::kVersion + "\"} 1\n",
      "mervanto_relay_transfers_in_flight{direction=\"upload\"} 0\n",
      "mervanto_relay_transfers_in_flight{direction=\"download\"} 0\n",
      "mervanto_relay_mail_failures_total 0\n",
  });
  // The buckets count up: none of these took longer than five minutes.
  EXPECT_NE(m.find("route=\"/api/info\",le=\"300\"} 2\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("alice@example.com"), std::string::npos);
  // The newline before the name and the space after it pick the sample itself, not a comment line
  // or a longer name. Those two characters are the 2 added to the name's length, and stoll stops
  // at the line's end. A missing counter gives -1, which fails both checks below.
  auto counter = [&](const std::string& name) {
    auto at = m.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(m.substr(at + name.size() + 2));
  };
  // More than the content's 100000 bytes, because the form around it is received too.
  EXPECT_GT(counter("mervanto_relay_received_bytes_total"), 100000);
  EXPECT_GT(counter("mervanto_relay_sent_bytes_total"), 0);

  httplib::Client m2("127.0.0.1", server.relay().metricsPort());
  EXPECT_EQ(m2.Get("/api/info")->status, 404);
}

// A connection that sends what it is given and reads nothing back.
class StalledClient {
 public:
  StalledClient(int port, const std::string& sent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the window scale is agreed in the handshake.
    int small = 4096;  // so that a large reply fills the buffers soon
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd_, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  }
  ~StalledClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close harmless: the destructor runs after an
    // explicit close, when the number may already belong to another connection.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(OperationsTest, MetricsShowTransfersInFlight) {
  std::string alice = accountWithToken(server.relay(), "alice@example.com", "AAAA");
  std::string bob = accountWithToken(server.relay(), "bob@example.com", "BBBB");
  Answer sent =
      upload(http, alice, {"bob@example.com", "BBBB", "24", "1", std::string(16 << 20, 'd')});
  ASSERT_EQ(sent.status, 201);
  // From here on this name hides the upload() helper, so the file has to be sent before it. Both
  // strings end just before the value, which each check appends.
  const std::string upload = "mervanto_relay_transfers_in_flight{direction=\"upload\"} ";
  const std::string download = "mervanto_relay_transfers_in_flight{direction=\"download\"} ";

  // An upload whose body has only begun, larger than what is read before
  // the endpoint runs.
  StalledClient uploading(server.port(),
                          "POST /api/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice +
                              "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                              "Content-Length: 5000000\r\n\r\n--b\r\n");
  // Five bytes of the promised 5000000 have been sent, so the upload stays open and the gauge
  // holds at 1.
  metricsWith({upload + "1\n", download + "0\n"});
  // A download its client does not read.
  StalledClient downloading(server.port(), "GET /api/files/" + sent.body["id"].get<std::string>() +
                                               "/download HTTP/1.1\r\nHost: x\r\n"
                                               "Authorization: Bearer " + bob + "\r\n\r\n");
  metricsWith({upload + "1\n", download + "1\n"});
  uploading.close();
  downloading.close();
  metricsWith({upload + "0\n", download + "0\n"});
}

TEST_F(OperationsTest, FailingMailIsAHealthCauseUntilAMailGoesOut) {
  mervanto::test::GpgHome gpg;
  auto registerAs = [&](const std::string& email) {
    return postJson(http, "/api/register",
                    {{"email", email}, {"public_key", gpg.generate(email).publicKey}});
  };
  // The mail folder gone and a file in its place: every mail fails.
  fs::rename(dir / "mail", dir / "mail-away");
  { std::ofstream(dir / "mail") << "not a folder"; }
  EXPECT_EQ(registerAs("ann@example.com").status, 502);
  auto bad = http.Get("/healthz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  EXPECT_EQ(bad->body, "unhealthy: mail\n");
  metricsWith({"mervanto_relay_mail_failures_total 1\n"});

  // The file has to go first: a folder cannot be renamed onto an existing file.
  fs::remove(dir / "mail");
  fs::rename(dir / "mail-away", dir / "mail");
  EXPECT_EQ(registerAs("ben@example.com").status, 200);
  EXPECT_EQ(http.Get("/healthz")->body, "ok\n");
  // Still 1: a mail that goes out clears the health cause, but the counter is a running total.
  metricsWith({"mervanto_relay_mail_failures_total 1\n"});
}

TEST_F(OperationsTest, StartupLineNamesMetricsAndMailButNoPassword) {
  std::string line = server.relay().startupLine();
  EXPECT_NE(line.find(fmt::format(", metrics at http://127.0.0.1:{}/metrics",
                                  server.relay().metricsPort())),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("mail written to " + (dir / "mail").string()), std::string::npos) << line;

  // A second relay needs its own folder and database, since the fixture's relay is still running
  // on the first.
  mervanto::test::TempDir other;
  RelayConfig c;
  c.publicUrl = "https://relay.example.org";
  c.dataDir = other / "data";
  c.database = databaseFor(other.path());
  c.smtpUrl = "smtps://relay@mail.example.org:465";
  c.smtpPassword = "hunter2-secret";
  c.mailFrom = "relay@example.org";
  auto smtp = Relay::openUnserved(c);
  ASSERT_TRUE(smtp) << smtp.error().message();
  line = (*smtp)->startupLine();
  EXPECT_NE(line.find("mail sent via smtps://relay@mail.example.org:465"), std::string::npos)
      << line;
  // This configuration sets no metrics address, so the line must not mention one.
  EXPECT_EQ(line.find("metrics"), std::string::npos) << line;
  // Looking for the first part of the password also catches a shortened one.
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace mervanto::relay::test
