/*
 * Checks the command line from its smallest helpers up to whole runs. The helper tests call a
 * function directly on a table of inputs, while the RunTest cases pass complete command lines to
 * run and look at both its result and its output. Errors are compared by exact message and by
 * isUsage, which tells a mistyped command line from trouble such as an unusable configuration
 * folder. Global options, help and the version are answered before the configuration is looked at,
 * and the configuration is checked before the command word.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/version.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

// Options shaped like those of send.
struct SendFlags {
  // Must stay the first member: the references below are initialised by calling it, and members
  // are initialised in the order they are declared.
  FlagSet set{"send"};
  // A reference to the parsed value, so the tests read the result here once parseArgs has filled
  // the set.
  std::string& to = set.string("to", "", "");
  std::string& ttl = set.string("ttl", "", "");
  bool& accept = set.boolean("accept-key-change", false, "");
};

TEST(ParseArgs, MixesOptionsAndPositionalArguments) {
  // A "--" makes just the next argument positional. In `-- -- --ttl 2h` the second "--" is
  // therefore an argument, and --ttl is still read as an option with the value 2h. A lone "-" is
  // positional too, and one dash works like two.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string to, ttl;
    bool accept;
  } cases[] = {
      {{"file", "--to", "a@x"}, {"file"}, "a@x", "", false},
      {{"--to", "a@x", "file"}, {"file"}, "a@x", "", false},
      {{"-to=a@x", "f1", "--accept-key-change", "f2", "-ttl", "3d"},
       {"f1", "f2"},
       "a@x",
       "3d",
       true},
      {{"--", "-dash.txt", "--ttl", "2h"}, {"-dash.txt"}, "", "2h", false},
      {{"--", "--", "--ttl", "2h"}, {"--"}, "", "2h", false},
      {{"-", "--to", "a@x"}, {"-"}, "a@x", "", false},
      {{}, {}, "", "", false},
  };
  for (auto& c : cases) {
    // New options per case, because parsed values stay in the set: the ttl of 2h from one case
    // would otherwise show up in the next, which expects none.
    SendFlags f;
    auto r = parseArgs(f.set, c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.positional);
    EXPECT_EQ(f.to, c.to);
    EXPECT_EQ(f.ttl, c.ttl);
    EXPECT_EQ(f.accept, c.accept);
  }
}

TEST(ParseArgs, ParserErrorsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"file", "--ttl"}, "flag needs an argument: -ttl"},
      // "--" shields only "-b"; "-c" is parsed as an option again.
      {{"a", "--", "-b", "-c"}, "flag provided but not defined: -c"},
      {{"file", "--server", "x"}, "flag provided but not defined: -server"},
  };
  for (const auto& c : cases) {
    SendFlags f;
    auto r = parseArgs(f.set, c.args);
    ASSERT_FALSE(r) << c.message;
    // Messages name the option with one dash, even when it was typed with two.
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().isUsage());
  }
}

// parseArgs reports a help request as a failed result of kind ErrorKind::help, so a caller must
// look for that kind before treating a failure as a mistake.
TEST(ParseArgs, HelpIsARequestForTheCommandsPageNotAMistake) {
  for (const char* word : {"-h", "--help", "-help", "--h"}) {
    SendFlags f;
    auto r = parseArgs(f.set, std::vector<std::string>{"file", word});
    ASSERT_FALSE(r) << word;
    EXPECT_FALSE(r.error().isUsage()) << word;
    EXPECT_TRUE(r.error().find(ErrorKind::help)) << word;
  }
}

TEST(RequireArgs, WantsExactlyOne) {
  const char* what = "the code from your email: mervanto verify ABCD-EFGH";
  EXPECT_TRUE(requireArgs({"X"}, what));
  // The counts on either side of one: nothing at all, and two.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    auto r = requireArgs(args, what);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("expected ") + what);
    EXPECT_TRUE(r.error().isUsage());
  }
}

TEST(EnvOr, TrimsAndFallsBack) {
  test::ScopedEnv env;
  env.set("MERVANTO_TEST_VALUE", " \t value \n");
  EXPECT_EQ(envOr("MERVANTO_TEST_VALUE", "fb"), "value");
  env.set("MERVANTO_TEST_VALUE", "  ");
  // Blanks alone trim to nothing, which counts the same as an unset variable.
  EXPECT_EQ(envOr("MERVANTO_TEST_VALUE", "fb"), "fb");
  env.unset("MERVANTO_TEST_VALUE");
  EXPECT_EQ(envOr("MERVANTO_TEST_VALUE", "fb"), "fb");
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MERVANTO_CONFIG_DIR", (tmp / "cfg").string());
    // A server set in the environment of whoever runs the tests must not leak into them.
    env.unset("MERVANTO_SERVER");
  }
  Result<> runLine(std::vector<std::string> args) {
    // Emptied first because one test runs many lines on the same stream and compares the whole
    // text.
    out.str("");
    return run(args, out);
  }
  test::TempDir tmp;
  test::ScopedEnv env;
  std::ostringstream out;
};

TEST_F(RunTest, AnswersHelpAndVersionWithoutReadingState) {
  // An unreadable configuration would stop any command that reads it.
  env.set("MERVANTO_CONFIG_DIR", "/dev/null");
  // In `--server x -h` the x is the option's value, not a command. In `help me --now` the word
  // names no command, so the general usage is shown.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"help"},
                                                                {"-h"},
                                                                {"--help"},
                                                                {"help", "me", "--now"},
                                                                {"--server", "x", "-h"},
                                                                {"--server=https://a", "--help"},
                                                                {"--", "help"}}) {
    // The first case has no arguments, so args[0] would be out of range there.
    ASSERT_TRUE(runLine(args)) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(out.str(), usageText());
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"version", "extra"}, {"-server", "x", "--version"}}) {
    ASSERT_TRUE(runLine(args)) << args[0];
    EXPECT_EQ(out.str(), std::string("mervanto ") + kVersion + "\n");
  }
}

TEST_F(RunTest, CommandLineErrorsAreUsageErrors) {
  // At the top level -help is a mistake, although -h and --help are answered and -help works after
  // a command. Command words are matched with regard to case.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-help"}, "flag: help requested"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"---server=x"}, "bad flag syntax: ---server=x"},
      {{"sendd"}, "unknown command \"sendd\""},
      {{"Help"}, "unknown command \"Help\""},
      {{"key"},
       "unknown key command; try `mervanto key rotate --new KEY` or `mervanto key refresh`"},
      {{"key", "ROTATE"},
       "unknown key command; try `mervanto key rotate --new KEY` or `mervanto key refresh`"},
      {{"key", "list"},
       "unknown key command; try `mervanto key rotate --new KEY` or `mervanto key refresh`"},
  };
  for (const auto& c : cases) {
    auto r = runLine(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().isUsage()) << c.args[0];
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(RunTest, ContextErrorsComeBeforeUnknownWords) {
  test::writeFile(tmp / "file", "");
  // A plain file stands where the folder should be. The command word is wrong as well, so the
  // error that comes back shows which check runs first.
  env.set("MERVANTO_CONFIG_DIR", (tmp / "file").string());
  auto r = runLine({"sendd"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isUsage());
  EXPECT_TRUE(r.error().message().ends_with("Mervanto won't keep credentials there"));

  // A usable folder again, so that the next error can come from the server address.
  env.set("MERVANTO_CONFIG_DIR", (tmp / "cfg").string());
  auto server = runLine({"--server", "http://10.1.2.3", "key"});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "refusing to use plain HTTP for 10.1.2.3; use https://");
}

}  // namespace
}  // namespace mervanto
