// The real mervanto-relay program as end-to-end tests start it: on a free
// loopback port with --mail-dir, taking a registration through to a session,
// logging one line per request with no secret in it, and stopping cleanly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "core/json.h"
#include "support/gpg_home.h"
#include "support/eventually.h"
#include "support/relay_process.h"

namespace mervanto::test {
namespace {

// Starts the relay binary as a child process and judges it from outside, by its replies, its
// captured log and its exit status. Registration goes through post, which returns the parsed reply
// and sets status; the tests of odd or unfinished requests write their own bytes through
// RawConnection. Where a test asserts that something is absent from the log, it calls stop()
// first, since only a finished log can prove that. Each relay that gets as far as listening has a
// temporary folder of its own, so tests share no accounts or files.
Json post(httplib::Client& c, const std::string& path, const Json& body, int& status) {
  auto r = c.Post(path.c_str(), body.dump(), "application/json");
  // Without a reply there is no status to read; -1 matches no HTTP status, so the caller's check
  // for 200 fails.
  status = r ? r->status : -1;
  auto j = r ? parseJson(r->body) : Result<Json>(Json());
  return j ? *j : Json();
}

TEST(RelayProcess, RegistersThroughMailedCodeAndStopsCleanly) {
  TempDir dir;
  GpgHome gpg;
  GeneratedKey key = gpg.generate("Erin <erin@example.com>");
  RelayProcess relay(dir.path());
  httplib::Client http("127.0.0.1", relay.port());

  int status = 0;
  post(http, "/api/register", {{"email", "erin@example.com"}, {"public_key", key.publicKey}},
       status);
  ASSERT_EQ(status, 200) << relay.log();
  std::string code = relay.codeFor("erin@example.com");
  ASSERT_FALSE(code.empty());
  Json challenge = post(http, "/api/auth/challenge", {{"email", "erin@example.com"}}, status);
  ASSERT_EQ(status, 200);
  std::string id = challenge["challenge_id"], nonce = challenge["nonce"];
  // The relay receives the signature without this text and has to build the same bytes itself,
  // final newline included. The URL and the challenge ID tie the signature to one relay and one
  // login.
  std::string text = "mervanto-auth-v1\n" + relay.url() + "\n" + id + "\n" + nonce + "\n";
  std::string sig = gpg.detachSign(key.fingerprint, text);
  // Two proofs go in one request: the mailed code for the address, the signature for the private
  // key.
  Json session = post(http, "/api/register/verify",
                      {{"email", "erin@example.com"}, {"code", code}, {"challenge_id", id},
                       {"signature", sig}},
                      status);
  ASSERT_EQ(status, 200) << session.dump();
  std::string token = session["token"];
  auto me = http.Get("/api/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  EXPECT_EQ(relay.stop(), 0);
  std::string log = relay.log();
  EXPECT_NE(log.find("POST /api/register 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/me 200"), std::string::npos) << log;
  // Part of the signature is enough to look for: the whole would go unfound if the log held only a
  // piece. substr throws if the signature is shorter than 40 characters.
  for (const std::string& secret : {token, code, nonce, sig.substr(40, 20)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
  }
}

TEST(RelayProcess, StartingShortOfRoomIsWarnedAbout) {
  // More than any disk here has free: every upload would be refused.
  TempDir dir;
  RelayProcess relay(dir.path(), {"--reserve-bytes", "9000000000000000000"});
  // Written just after the relay starts listening.
  EXPECT_TRUE(eventually([&] { return relay.log().find("uploads are refused") != std::string::npos; }))
      << relay.log();
  // The number of free bytes differs by machine, so the message is matched in two pieces around
  // it.
  EXPECT_NE(relay.log().find("warning: the file store has "), std::string::npos) << relay.log();
  EXPECT_NE(relay.log().find(" bytes free, less than --reserve-bytes 9000000000000000000; uploads "
                             "are refused until there is more room"),
            std::string::npos)
      << relay.log();
  TempDir roomy;
  // The counterpart: 1 byte of reserve is met by nearly any disk, so no warning may appear, and
  // the listening line shows that the relay did start.
  RelayProcess fine(roomy.path(), {"--reserve-bytes", "1"});
  ASSERT_EQ(fine.stop(), 0);
  EXPECT_NE(fine.log().find("listening on"), std::string::npos) << fine.log();
  EXPECT_EQ(fine.log().find("warning"), std::string::npos) << fine.log();
}

TEST(RelayProcess, BadOptionsGiveOneLineAndStatusTwo) {
  CommandResult r = runCommand({MERVANTO_RELAY_BIN, "--data", "/tmp/x", "--mail-dir", "/tmp/y"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mervanto-relay: --public-url is required; see --help\n");
  CommandResult help = runCommand({MERVANTO_RELAY_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--listen", "--public-url", "--data", "--mail-dir", "--smtp",
                             "--mail-from", "--tls-cert", "--tls-key", "--max-file-bytes",
                             "--max-ttl-hours", "--max-downloads", "--default-ttl-hours",
                             "--default-downloads"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

// A raw loopback connection, for what no HTTP client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. The result is dropped, as the relay may hang up before it has read
  // everything.
  void send(const std::string& data) { (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Everything until the relay closes the connection.
  std::string readAll() {
    // Both a close (0) and a receive error (-1) end the loop, and what came so far is returned. No
    // timeout is set, so the request must be one after which the relay closes.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(RelayProcess, APortInUseIsOneLineAndStatusOne) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "one");
  RelayProcess first(dir.path() / "one");
  // Its own data and mail folders leave the port as the only thing the two relays could clash
  // over.
  CommandResult second = runCommand(
      {MERVANTO_RELAY_BIN, "--listen", "127.0.0.1:" + std::to_string(first.port()), "--public-url",
       first.url(), "--data", (dir.path() / "two/data").string(), "--mail-dir",
       (dir.path() / "two/mail").string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "mervanto-relay: could not listen on 127.0.0.1:" +
                            std::to_string(first.port()) + ": the port is already in use\n");
  // The first relay still has the port to itself.
  httplib::Client http("127.0.0.1", first.port());
  auto info = http.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}

TEST(RelayProcess, LogLinesCannotBeForgedThroughThePath) {
  TempDir dir;
  RelayProcess relay(dir.path());
  RawConnection c(relay.port());
  ASSERT_TRUE(c.connected());
  // Decoded, %0a, %20 and %1b turn the path into a newline, a full log line for /admin and a
  // terminal's clear-screen sequence.
  c.send("GET /x%0a2026-01-01T00:00:00.000Z%20127.0.0.1%20GET%20/admin%20200%1b[2J HTTP/1.1\r\n"
         "Host: x\r\nConnection: close\r\n\r\n");
  std::string reply = c.readAll();
  EXPECT_NE(reply.find(" 404 "), std::string::npos) << reply;
  RawConnection bad(relay.port());
  bad.send("GET /%ff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string refused = bad.readAll();
  EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
  EXPECT_NE(refused.find("\"error\""), std::string::npos) << refused;
  EXPECT_EQ(relay.stop(), 0);
  std::string log = relay.log();
  // Control bytes must show as visible text, \x0a for the newline, so the fake entry stays inside
  // the true line, which ends in 404.
  EXPECT_NE(log.find("GET /x\\x0a2026-01-01T00:00:00.000Z 127.0.0.1 GET /admin 200\\x1b[2J 404"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2026-01-01T00:00:00.000Z"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(RelayProcess, StalledClientsNeitherBlockOthersNorDelayTheStop) {
  TempDir dir;
  RelayProcess relay(dir.path(), {"--threads", "2"});
  // More stalled connections than workers: a head sent halfway, a body that
  // never comes, and a connection that says nothing.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  // Four rounds of three kinds make 12 stalled connections against 2 workers.
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(relay.port()));
    stalled.back()->send("GET /api/info HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    stalled.push_back(std::make_unique<RawConnection>(relay.port()));
    stalled.back()->send(
        "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{\"email\"");
    stalled.push_back(std::make_unique<RawConnection>(relay.port()));
  }
  httplib::Client http("127.0.0.1", relay.port());
  http.set_read_timeout(2, 0);
  for (int i = 0; i < 5; ++i) {
    auto info = http.Get("/api/info");
    ASSERT_TRUE(info) << "request " << i;
    EXPECT_EQ(info->status, 200);
  }
  // Headers past the cap end the request, without the relay holding them.
  RawConnection big(relay.port());
  big.send("GET /api/info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') +
           "\r\n\r\n");
  std::string reply = big.readAll();
  EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 200);

  // The stalled connections stay open until the test returns, so the relay has to drop them itself
  // to stop in time.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(relay.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mervanto::test
