// The shell completions and the man page against the program's own command
// table: the bash script is loaded into a real bash and asked what it
// completes; the man page must name every command and option.
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/help.h"
#include "support/command.h"
#include "support/man_page.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override { test::writeFile(dir / "mervanto.bash", *completionScript("bash")); }

  // What the script offers for the words typed so far (the last one being
  // completed), in its order.
  std::string complete(const std::string& words) {
    std::string script = "source '" + (dir / "mervanto.bash").string() +
                         "' && COMP_WORDS=(" + words +
                         ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _mervanto && "
                         "echo \"${COMPREPLY[*]}\"";
    test::CommandResult r = test::runCommand({"bash", "-c", script}, {}, {{"HOME", dir.path().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }
  test::TempDir dir;
};

TEST_F(BashCompletion, RegistersAndCompletesCommandsAndTheirOwnOptions) {
  test::CommandResult loaded = test::runCommand(
      {"bash", "-c", "source '" + (dir / "mervanto.bash").string() + "' && complete -p mervanto"});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("-F _mervanto mervanto"), std::string::npos) << loaded.out;

  struct Case {
    const char* words;
    const char* offered;
  } cases[] = {
      {"mervanto se", "send sent"},
      {"mervanto --server https://r k", "key"},
      {"mervanto --j", "--json"},
      {"mervanto key r", "rotate refresh"},
      {"mervanto key rotate --", "--new --help"},
      {"mervanto send x --t", "--to --ttl"},
      {"mervanto get --a", "--accept-key-change --allow-previous-key"},
      {"mervanto help un", "untrust uninstall"},
      {"mervanto inbox --", "--help"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(complete(c.words), c.offered) << c.words;
  }
  // The value of --out is a folder.
  test::writeFile(dir / "a-file", "");
  std::filesystem::create_directory(dir / "a-folder");
  EXPECT_EQ(complete("mervanto get ID --out " + (dir / "a-").string()), (dir / "a-folder").string());
}

TEST(Completions, EveryShellHasAScriptWithEveryOption) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto script = completionScript(shell);
    ASSERT_TRUE(script) << shell;
    for (const CommandDoc& doc : commandCatalog()) {
      for (const FlagInfo& f : doc.flags) {
        std::string word = std::string(shell) == "fish" ? "-l " + f.name : "--" + f.name;
        EXPECT_NE(script->find(word), std::string::npos) << shell << " " << doc.words << " " << f.name;
      }
    }
  }
  EXPECT_FALSE(completionScript("tcsh"));
  // Written at build time: nothing of the building machine may show.
  const char* home = ::getenv("HOME");
  ASSERT_TRUE(home && *home);
  for (const char* shell : {"bash", "zsh", "fish"}) {
    EXPECT_EQ(completionScript(shell)->find(home), std::string::npos) << shell;
  }
}

TEST(ManPage, NamesEveryCommandAndOption) {
  std::string page = test::manPageSource("mervanto.1.in");
  auto roff = test::roffDashes;
  for (const CommandDoc& doc : commandCatalog()) {
    EXPECT_NE(page.find(roff(doc.words)), std::string::npos) << doc.words;
    for (const FlagInfo& f : doc.flags) {
      EXPECT_NE(page.find(roff("--" + f.name)), std::string::npos) << doc.words << " --" << f.name;
    }
  }
  for (const FlagInfo& f : globalFlags()) {
    EXPECT_NE(page.find(roff("--" + f.name)), std::string::npos) << "--" << f.name;
  }
}

}  // namespace
}  // namespace mervanto
