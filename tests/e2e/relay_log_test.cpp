// The request log of the real program, as text and as JSON: each request's
// bytes both ways and its user agent, which a client chooses and so must not
// be able to break the line or its fields.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "core/json.h"
#include "support/eventually.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

const std::string kAgent = "probe/1.0 \"quoted\" back\\slash";

// Asks for /api/info with kAgent and gives the relay's log once the
// request's line is in it.
std::string logOfOneRequest(RelayProcess& relay) {
  httplib::Client http("127.0.0.1", relay.port());
  auto r = http.Get("/api/info", {{"User-Agent", kAgent}});
  EXPECT_TRUE(r && r->status == 200);
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = relay.log();
    return log.find("/api/info") != std::string::npos;
  })) << log;
  return log;
}

TEST(RelayLog, TextLinesCarryBytesAndTheEscapedUserAgent) {
  TempDir dir;
  RelayProcess relay(dir.path());
  std::string log = logOfOneRequest(relay);
  std::string line = log.substr(log.find("127.0.0.1 GET /api/info 200 "));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(" in="), std::string::npos) << line;
  EXPECT_EQ(line.find(" in=0 "), std::string::npos) << line;
  EXPECT_EQ(line.find(" out=0 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" ua=\"probe/1.0 \\x22quoted\\x22 back\\x5cslash\"")) << line;

  // What is not HTTP at all still gives a line with every field.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(relay.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char junk[] = "\x01\x02 nonsense\r\n\r\n";
  ASSERT_GT(::send(fd, junk, sizeof junk - 1, 0), 0);
  char reply[512];
  EXPECT_GT(::recv(fd, reply, sizeof reply, 0), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    return relay.log().find("127.0.0.1 - - 400 ") != std::string::npos;
  })) << relay.log();
}

TEST(RelayLog, JsonFormatIsOneObjectPerLine) {
  TempDir dir;
  RelayProcess relay(dir.path(), {"--log-format", "json"});
  std::string log = logOfOneRequest(relay);
  EXPECT_EQ(relay.stop(), 0);
  log = relay.log();
  std::istringstream lines(log);
  std::string line;
  int requests = 0, messages = 0;
  while (std::getline(lines, line)) {
    auto j = parseJson(line);
    ASSERT_TRUE(j && j->is_object()) << line;
    ASSERT_TRUE((*j)["time"].is_string()) << line;
    if (!j->contains("path")) {
      EXPECT_TRUE((*j)["message"].is_string()) << line;
      ++messages;
      continue;
    }
    ++requests;
    EXPECT_EQ((*j)["client"], "127.0.0.1");
    EXPECT_EQ((*j)["method"], "GET");
    EXPECT_EQ((*j)["path"], "/api/info");
    EXPECT_EQ((*j)["status"], 200);
    EXPECT_TRUE((*j)["duration_ms"].is_number());
    EXPECT_GT((*j)["bytes_in"].get<int64_t>(), 0);
    EXPECT_GT((*j)["bytes_out"].get<int64_t>(), 0);
    EXPECT_EQ((*j)["user_agent"], kAgent);
  }
  EXPECT_EQ(requests, 1) << log;
  EXPECT_GE(messages, 2) << "the start and the stop: " << log;
}

}  // namespace
}  // namespace mervanto::test
