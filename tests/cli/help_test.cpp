// Help per command: every command answers `help COMMAND`, `COMMAND --help`
// and `COMMAND -h` with one page built from its own parser, without reading
// any state; mistakes on the command line stay mistakes.
#include "cli/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unusable on purpose: a help page must not need the configuration.
    env.set("MERVANTO_CONFIG_DIR", "/dev/null");
  }
  std::string page(std::vector<std::string> args) {
    std::ostringstream out;
    auto r = run(args, out);
    EXPECT_TRUE(r) << args[0] << ": " << (r ? "" : r.error().message());
    return out.str();
  }
  test::TempDir tmp;
  test::ScopedEnv env;
};

TEST_F(Help, EveryCommandHasOnePageReachedThreeWays) {
  std::vector<CommandDoc> catalog = commandCatalog();
  std::vector<std::string> words;
  for (const CommandDoc& doc : catalog) words.push_back(doc.words);
  EXPECT_EQ(words, (std::vector<std::string>{"install", "register", "verify", "login", "trust",
                                             "untrust", "send", "get", "inbox", "sent", "revoke",
                                             "whoami", "key rotate", "key refresh", "version",
                                             "uninstall"}));
  for (const CommandDoc& doc : catalog) {
    SCOPED_TRACE(doc.words);
    std::vector<std::string> cmd;
    std::istringstream split(doc.words);
    for (std::string w; split >> w;) cmd.push_back(w);
    std::vector<std::string> viaHelp = {"help"};
    viaHelp.insert(viaHelp.end(), cmd.begin(), cmd.end());
    std::string expected = page(viaHelp);
    EXPECT_EQ(expected, helpPage(doc));
    EXPECT_TRUE(expected.starts_with("Usage:\n  mervanto [global flags] " + doc.words)) << expected;
    EXPECT_NE(expected.find("\nExample:\n  mervanto "), std::string::npos) << expected;
    if (doc.words == "version") continue;  // "version" ignores its arguments
    for (const char* ask : {"--help", "-h", "-help", "--help=1"}) {
      std::vector<std::string> args = cmd;
      args.push_back(ask);
      EXPECT_EQ(page(args), expected) << ask;
    }
    // Wherever it stands among the command's own arguments.
    std::vector<std::string> late = cmd;
    late.insert(late.end(), {"x", "--help"});
    EXPECT_EQ(page(late), expected);
  }
}

TEST_F(Help, PagesListTheParsersOptionsWithTheirDefaults) {
  std::string send = page({"send", "--help"});
  for (const char* line : {"  --to string ", "  --ttl string ", "  --downloads int ",
                           "  --fingerprint string ", "  --accept-key-change "}) {
    EXPECT_NE(send.find(line), std::string::npos) << line << "\n" << send;
  }
  // A default the help text already states is not repeated.
  EXPECT_NE(send.find("(default 24h)"), std::string::npos);
  EXPECT_EQ(send.find("(default 24h) (default"), std::string::npos);
  EXPECT_NE(page({"get", "-h"}).find("folder to save the file in (default .)"), std::string::npos);
  EXPECT_NE(send.find("  --json "), std::string::npos) << "global options are listed";

  // Commands with no options of their own show none.
  EXPECT_EQ(page({"inbox", "--help"}).find("\nFlags:\n"), std::string::npos);
  // The key group lists both sub-commands.
  std::string key = page({"key", "--help"});
  EXPECT_NE(key.find("key rotate --new KEY"), std::string::npos) << key;
  EXPECT_NE(key.find("key refresh"), std::string::npos) << key;
  EXPECT_NE(page({"key", "rotate", "-h"}).find("  --new string "), std::string::npos);
  // Both forms of trust are shown.
  std::string trust = page({"help", "trust"});
  EXPECT_NE(trust.find("trust EMAIL FINGERPRINT\n"), std::string::npos) << trust;
  EXPECT_NE(trust.find("trust\n      List your contacts\n"), std::string::npos) << trust;
}

TEST_F(Help, OtherWordsAndShieldedHelpAreNotHelp) {
  EXPECT_EQ(page({"help", "nonsense"}), usageText());
  EXPECT_EQ(page({"help"}), usageText());

  env.set("MERVANTO_CONFIG_DIR", (tmp.path() / "cfg").string());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"send", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"inbox", "--all"}, "flag provided but not defined: -all"},
      {{"sendd", "--help"}, "unknown command \"sendd\""},
      // A lone "--" makes "--help" a file name; the missing --to is the mistake.
      {{"send", "--", "--help"}, "send needs --to EMAIL"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto r = run(c.args, out);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().isUsage());
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CommandFlags, EveryDispatchedCommandAnswersItsParser) {
  for (const std::string& words : usageCommands()) {
    if (words == "version") continue;
    EXPECT_TRUE(commandFlags(words).has_value()) << words;
  }
  EXPECT_FALSE(commandFlags("nonsense"));
  EXPECT_FALSE(commandFlags("key"));
}

}  // namespace
}  // namespace mervanto
