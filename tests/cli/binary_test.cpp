// Runs the built program as a user would and checks what reaches the
// terminal: standard output, the report on standard error and the status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/version.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;

std::string expectedUsage() {
  const std::string url = kDefaultServer;
  return "mervanto sends a file to one person. Only the two of you can decrypt it.\n"
         "\n"
         "Usage:\n"
         "  mervanto [--server URL] <command> [arguments]\n"
         "\n"
         "Getting started:\n"
         "  install [--dir DIR] [--no-modify-path]\n"
         "                                      Copy mervanto to a folder on your PATH (no sudo "
         "needed)\n"
         "  register --email EMAIL --key KEY    Register a GnuPG key (fingerprint or email) and "
         "get a code by email\n"
         "  verify CODE                         Finish registering with the emailed code\n"
         "  login --email EMAIL --key KEY       Use an existing account on this computer\n"
         "\n"
         "Contacts:\n"
         "  trust EMAIL FINGERPRINT             Mark a contact verified with the fingerprint they "
         "gave you (optional)\n"
         "  trust                               List your contacts\n"
         "  untrust EMAIL                       Forget a contact's saved key\n"
         "\n"
         "Files:\n"
         "  send FILE --to EMAIL [--ttl 24h] [--downloads 1] [--fingerprint FPR] "
         "[--accept-key-change]\n"
         "                                      Encrypt FILE for EMAIL and print a link to share\n"
         "  get LINK|ID [--out DIR] [--fingerprint FPR] [--accept-key-change] "
         "[--allow-previous-key]\n"
         "                                      Download, decrypt, and check the sender's "
         "signature\n"
         "  inbox                               Files waiting for you\n"
         "  sent                                Files you sent that are still on the server\n"
         "  revoke ID                           Delete a file before it's downloaded\n"
         "\n"
         "Account:\n"
         "  whoami                              Show your account and key\n"
         "  key rotate --new KEY                Switch your account to a different key\n"
         "  key refresh                         Upload your key again after extending its expiry "
         "or adding a user ID\n"
         "  version                             Print the version\n"
         "  uninstall [--dir DIR]               Remove the installed mervanto and its PATH entry\n"
         "\n"
         "Mervanto is in beta. Terms: " +
         url + "/terms   Guides: " + url +
         "/guides\n"
         "The server defaults to " +
         url +
         ". Set MERVANTO_SERVER or --server to use another.\n"
         "GnuPG must be installed. Set MERVANTO_GPG if gpg isn't on your PATH.\n";
}

class BinaryTest : public ::testing::Test {
 protected:
  test::CommandResult mervanto(std::vector<std::string> args) {
    args.insert(args.begin(), MERVANTO_BIN);
    return test::runCommand(args, {}, env);
  }
  test::TempDir tmp;
  std::map<std::string, std::string> env{{"MERVANTO_CONFIG_DIR", (tmp / "cfg").string()},
                                         {"MERVANTO_SERVER", ""}};
};

TEST_F(BinaryTest, OutputThatCannotBeWrittenIsAFailure) {
  // A short text sits in a buffer until the end; a long one fails on the way.
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"help"}, {"trust"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full",
                                      MERVANTO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::runCommand(argv, {}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mervanto: could not write to standard output: no space left on device\n");
  }
}

TEST_F(BinaryTest, PrintsUsageAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    auto r = mervanto(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expectedUsage()) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.err, "");
  }
  for (const char* word : {"version", "--version"}) {
    auto r = mervanto({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("mervanto [0-9]+\\.[0-9]+\\.[0-9]+(\\+[0-9a-f]{7})?\n"))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(BinaryTest, ReportsCommandLineErrorsWithTheHint) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-help"}, "flag: help requested"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"key"},
       "unknown key command; try `mervanto key rotate --new KEY` or `mervanto key refresh`"},
  };
  for (const auto& c : cases) {
    auto r = mervanto(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("mervanto: ") + c.message + "\nRun `mervanto help` for usage.\n");
  }
}

TEST_F(BinaryTest, ContextFailuresEndWithStatusOne) {
  fs::create_directories(tmp / "cfg");
  test::writeFile(tmp / "cfg" / "config.json", "{\"email\":");
  test::writeFile(tmp / "plain", "");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{},
       {"whoami"},
       "could not read " + (tmp / "cfg" / "config.json").string() + ": invalid JSON"},
      {{{"MERVANTO_CONFIG_DIR", (tmp / "plain").string()}},
       {"frobnicate"},
       (tmp / "plain").string() +
           " must be a directory, not a link or file; Mervanto won't keep credentials there"},
      {{{"MERVANTO_CONFIG_DIR", (tmp / "none").string()}},
       {"--server", "gopher://x", "whoami"},
       "server URL \"gopher://x\" is not valid"},
      {{{"MERVANTO_CONFIG_DIR", (tmp / "none").string()},
        {"MERVANTO_SERVER", "http://example.org"}},
       {"inbox"},
       "refusing to use plain HTTP for example.org; use https://"},
  };
  for (auto& c : cases) {
    auto saved = env;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = mervanto(c.args);
    env = saved;
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mervanto: " + c.message + "\n");
  }
  // None of these created the folder they were pointed at.
  EXPECT_FALSE(fs::exists(tmp / "none"));
  // help and version never read the broken configuration.
  EXPECT_EQ(mervanto({"version"}).status, 0);
}

TEST_F(BinaryTest, RemovesTheCopyAnInstallMovedAside) {
  fs::copy_file(MERVANTO_BIN, tmp / "mervanto");
  fs::permissions(tmp / "mervanto", fs::perms::owner_all);
  test::writeFile(tmp / "mervanto.old", "previous copy");
  auto r = test::runCommand({(tmp / "mervanto").string(), "version"}, {}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(tmp / "mervanto.old"));
}

}  // namespace
}  // namespace mervanto
