// The user PATH on POSIX: marked lines in the shell start-up files of a
// temporary home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "platform/user_path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The marked line, with the notes on what the install did beyond it.
std::string lineFor(const std::string& folder, const std::string& notes = "") {
  // Builds the exact text expected in a start-up file. The folder is placed between single quotes
  // unescaped, so this works only for names without a single quote. The notes follow the marker
  // and are what a later removal reads to learn what it has to undo.
  return "export PATH='" + folder + "':\"$PATH\" # added by mervanto install" + notes + "\n";
}
// These must match the written notes to the letter: the first lets removal delete the start-up
// file, the second lets it delete the folder.
const std::string kMadeFile = "; created this file";
const std::string kMadeFolder = "; created the folder";

unsigned modeOf(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits, with setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

// A home folder of its own, with ZDOTDIR unset unless a test sets it.
class UserPathPosix : public ::testing::Test {
 protected:
  // Must stay the first member: homeVar and folder are built from its path, and members are
  // initialised in the order they are declared.
  TempDir home;
  ScopedEnv homeVar{"HOME", home.path().string()};
  // A ZDOTDIR inherited from the developer's shell would send the zsh part of a test to that
  // person's real files.
  ScopedEnv zdotdir{"ZDOTDIR", std::nullopt};
  // Only a name so far; tests that need the folder on disk create it themselves.
  std::string folder = (home / ".local/bin").string();
};

// .profile is created when absent, while .bashrc and .zshenv are edited only if they exist. The
// second argument of addToPath says whether the install made the folder; false leaves that note
// out.
TEST_F(UserPathPosix, AddCreatesProfileOnly) {
  auto msg = addToPath(folder, false);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "Added " + folder + " to your user PATH.");
  EXPECT_EQ(readFile(home / ".profile"), lineFor(folder, kMadeFile));
  EXPECT_EQ(modeOf(home / ".profile"), 0644u);
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
  EXPECT_FALSE(fs::exists(home / ".zshenv"));
}

TEST_F(UserPathPosix, AddThenRemoveRestoresEveryFileExactly) {
  TempDir zdot;
  ScopedEnv zdotVar{"ZDOTDIR", zdot.path().string()};
  const std::string profile = "# my profile\nexport EDITOR=vi\n";
  const std::string bashrc = "alias ll='ls -l'\n";
  const std::string zshenv = "";
  writeFile(home / ".profile", profile);
  writeFile(home / ".bashrc", bashrc);
  writeFile(zdot / ".zshenv", zshenv);
  writeFile(home / ".zshenv", "untouched: ZDOTDIR wins\n");
  // Unlike the 0644 of a newly made file, so a rewrite that lost the old mode would show.
  fs::permissions(home / ".bashrc", fs::perms(0600));

  ASSERT_TRUE(addToPath(folder, true));
  EXPECT_EQ(readFile(home / ".profile"), profile + lineFor(folder, kMadeFolder));
  EXPECT_EQ(readFile(home / ".bashrc"), bashrc + lineFor(folder, kMadeFolder));
  // An empty file has no unfinished last line, so the marked line stands alone, without a line
  // break before it or a note about one.
  EXPECT_EQ(readFile(zdot / ".zshenv"), lineFor(folder, kMadeFolder));
  EXPECT_EQ(readFile(home / ".zshenv"), "untouched: ZDOTDIR wins\n");
  EXPECT_EQ(modeOf(home / ".bashrc"), 0600u);

  // A second add, with the folder written another way, writes nothing.
  auto again = addToPath(folder + "/", false);
  ASSERT_TRUE(again) << again.error().message();
  // The message repeats the folder as the caller wrote it, slash included, though the comparison
  // ignores the slash.
  EXPECT_EQ(*again, folder + "/ is already on your user PATH.");
  EXPECT_EQ(readFile(home / ".bashrc"), bashrc + lineFor(folder, kMadeFolder));

  // Adding to the PATH does not create the folder, so it is made here to give the removal
  // something to delete.
  fs::create_directories(folder);
  auto removed = removeFromPath(folder);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, "Removed " + folder + " from your user PATH.");
  EXPECT_EQ(readFile(home / ".profile"), profile);
  EXPECT_EQ(readFile(home / ".bashrc"), bashrc);
  EXPECT_EQ(readFile(zdot / ".zshenv"), zshenv);
  EXPECT_EQ(modeOf(home / ".bashrc"), 0600u);
  EXPECT_FALSE(fs::exists(folder));  // made by the install, and empty
}

TEST_F(UserPathPosix, RemovalUndoesExactlyWhatTheAddDid) {
  // No final line break, a start-up file that did not exist, and a shared
  // folder that was there before.
  writeFile(home / ".bashrc", "set -o vi");
  fs::create_directories(folder);
  ASSERT_TRUE(addToPath(folder, false));
  // Without the extra line break the export would run on from "set -o vi". The note records that
  // the break was added, so that removal can take it out again and restore the file byte for byte.
  EXPECT_EQ(readFile(home / ".bashrc"),
            "set -o vi\n" + lineFor(folder, "; file had no final line break"));
  EXPECT_EQ(readFile(home / ".profile"), lineFor(folder, kMadeFile));
  ASSERT_TRUE(removeFromPath(folder));
  EXPECT_EQ(readFile(home / ".bashrc"), "set -o vi");
  // Nothing but our line was in it and its note says the add created it, so the file goes as well.
  EXPECT_FALSE(fs::exists(home / ".profile"));
  EXPECT_TRUE(fs::exists(folder));  // empty, but not the install's to remove

  // A file the add created but that holds more by now stays, without the
  // line; a line written after ours keeps the line break before ours.
  ASSERT_TRUE(addToPath(folder, true));
  writeFile(home / ".profile", readFile(home / ".profile") + "export EDITOR=vi\n");
  writeFile(home / ".bashrc", readFile(home / ".bashrc") + "alias x=y\n");
  ASSERT_TRUE(removeFromPath(folder));
  EXPECT_EQ(readFile(home / ".profile"), "export EDITOR=vi\n");
  EXPECT_EQ(readFile(home / ".bashrc"), "set -o vi\nalias x=y\n");
  EXPECT_FALSE(fs::exists(folder));  // this time the install made it

  // Lines written by older versions carry no notes: the folder stays.
  fs::create_directories(folder);
  writeFile(home / ".profile", lineFor(folder));
  ASSERT_TRUE(removeFromPath(folder));
  // Without the "created this file" note an emptied .profile is kept as an empty file.
  EXPECT_EQ(readFile(home / ".profile"), "");
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(UserPathPosix, AddFillsInAStartupFileThatAppearedLater) {
  ASSERT_TRUE(addToPath(folder, false));
  writeFile(home / ".bashrc", "set -o vi");  // no line feed at the end
  auto msg = addToPath(folder, false);
  ASSERT_TRUE(msg) << msg.error().message();
  // One file without the line is enough to count as added, even though .profile already had it.
  // The check on .profile below shows that it did not get a second copy.
  EXPECT_EQ(*msg, "Added " + folder + " to your user PATH.");
  EXPECT_EQ(readFile(home / ".bashrc"),
            "set -o vi\n" + lineFor(folder, "; file had no final line break"));
  EXPECT_EQ(readFile(home / ".profile"), lineFor(folder, kMadeFile));
}

TEST_F(UserPathPosix, LinkedStartupFileStaysALink) {
  TempDir dotfiles;
  writeFile(dotfiles / "bashrc", "# managed elsewhere\n");
  fs::create_symlink(dotfiles / "bashrc", home / ".bashrc");
  ASSERT_TRUE(addToPath(folder, false));
  // Putting a new file in place of the name would turn the link into a plain file and cut it off
  // from its target, so the edit has to land in the target itself.
  EXPECT_TRUE(fs::is_symlink(home / ".bashrc"));
  EXPECT_EQ(readFile(dotfiles / "bashrc"), "# managed elsewhere\n" + lineFor(folder));
}

TEST_F(UserPathPosix, ShellSeesTheFolderVerbatim) {
  // Names that break careless quoting: a single quote, which would end the quoted text early,
  // substitutions and variables, then backslashes and double quotes.
  const char* names[] = {"it's here", "$(touch pwned) `x` $HOME", "back\\slash \"q\"", "-n"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string odd = (home / name).string();
    ASSERT_TRUE(addToPath(odd, false));
    // popen passes this to a shell of its own. The single quotes keep that one from expanding
    // $HOME and $PATH, so the inner sh does it, and $PATH only after reading .profile.
    std::string cmd = "sh -c '. \"$HOME/.profile\" && printf %s \"$PATH\"'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string out(buf, std::fread(buf, 1, sizeof buf, p));
    EXPECT_EQ(::pclose(p), 0);
    // The folder goes in front of the old PATH, so the start of the output is all that matters.
    EXPECT_TRUE(out.starts_with(odd + ":")) << out;
    EXPECT_FALSE(fs::exists(home / "pwned"));
    // And it is read back as the same folder.
    auto removed = removeFromPath(odd);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->empty());
    // This also gives the next name a fresh .profile, with no line left from this round.
    EXPECT_FALSE(fs::exists(home / ".profile"));  // the add made it
  }
}

TEST_F(UserPathPosix, RemoveTouchesOnlyMarkedLinesForTheFolder) {
  const std::string other = "/opt/other/bin";
  const std::string edited = "export PATH='" + folder + "':\"$PATH\" # added by me\n";
  // Of these six lines only the first and the fifth go: "/." at the end still names the same
  // folder. The others stay because they name another folder, carry a different marker, or do not
  // begin with the export.
  const std::string before = lineFor(folder) + "echo hi\n" + lineFor(other) + edited +
                             lineFor(folder + "/.") + "# " + lineFor(folder);
  writeFile(home / ".profile", before);
  auto msg = removeFromPath(folder);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(readFile(home / ".profile"),
            "echo hi\n" + lineFor(other) + edited + "# " + lineFor(folder));
}

TEST_F(UserPathPosix, RemoveWhenNotThereChangesNothing) {
  writeFile(home / ".profile", "echo hi\n");
  fs::create_directories(folder);
  auto msg = removeFromPath(folder);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "");
  EXPECT_EQ(readFile(home / ".profile"), "echo hi\n");
  // Empty, but no marked line claims it for the install, so it is left alone.
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
}

TEST_F(UserPathPosix, RemoveKeepsAFolderThatHoldsFiles) {
  // The note lets removal delete the folder, yet a file inside still keeps it.
  ASSERT_TRUE(addToPath(folder, true));
  fs::create_directories(folder);
  writeFile(fs::path(folder) / "other-tool", "x");
  ASSERT_TRUE(removeFromPath(folder));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "other-tool"));
}

// PATH has no way to escape ":", so such a folder would be read as two entries, and a line break
// would split the marked line that removal looks for.
TEST_F(UserPathPosix, Refusals) {
  struct Case {
    std::string folder;
    std::string error;
  } cases[] = {
      {"/tmp/a:b", "its name holds \":\", which separates PATH entries"},
      {"/tmp/a\nb", "its name holds a line break"},
  };
  for (const Case& c : cases) {
    auto msg = addToPath(c.folder, false);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), c.error);
  }
  // The refusal comes before anything is written; otherwise .profile would have been created.
  EXPECT_FALSE(fs::exists(home / ".profile"));

  // HOME unset and HOME empty must fail alike. noHome overrides the fixture's variable for one
  // round only.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv noHome{"HOME", value};
    auto added = addToPath(folder, false);
    auto removed = removeFromPath(folder);
    ASSERT_FALSE(added);
    ASSERT_FALSE(removed);
    EXPECT_EQ(added.error().message(), "couldn't work out your home folder");
    EXPECT_EQ(removed.error().message(), "couldn't work out your home folder");
  }
}

TEST_F(UserPathPosix, UnreadableStartupFileIsAnError) {
  // An absent .bashrc is simply skipped, but one that exists and cannot be read must stop the add,
  // with a message that names it.
  fs::create_directory(home / ".bashrc");  // a folder where a file should be
  auto msg = addToPath(folder, false);
  ASSERT_FALSE(msg);
  EXPECT_NE(msg.error().message().find(".bashrc"), std::string::npos) << msg.error().message();
}

}  // namespace
}  // namespace mervanto
