// What an operator sees of mervanto-relay before anything else: its version
// and the start-up line, which names the socket and the URL once each.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/version.h"
#include "support/command.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

TEST(RelayVersion, PrintsTheProgramsVersion) {
  CommandResult r = runCommand({MERVANTO_RELAY_BIN, "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("mervanto-relay ") + kVersion + "\n");
  // The release number from the build, then the commit when built from git.
  EXPECT_TRUE(std::regex_match(std::string(kVersion),
                               std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(\+[0-9a-f]{7})?)")))
      << kVersion;
}

TEST(RelayVersion, StartUpLineSaysWhereItListensAndWhatItServes) {
  TempDir dir;
  RelayProcess relay(dir.path());
  // The socket can accept a moment before the line is written.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (relay.log().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string first = relay.log().substr(0, relay.log().find('\n'));
  std::string socket = "127.0.0.1:" + std::to_string(relay.port());
  EXPECT_NE(first.find(std::string("mervanto-relay ") + kVersion + " listening on " + socket +
                       " (plain HTTP), clients use " + relay.url() + "; data in "),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(", mail written to " + relay.mailDir().string()), std::string::npos)
      << first;
}

}  // namespace
}  // namespace mervanto::test
