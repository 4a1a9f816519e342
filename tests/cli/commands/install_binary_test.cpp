// install and uninstall driven through the built program, as a user runs
// them: a downloaded copy in a temporary home folder, the user PATH in that
// home's shell start-up files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/version.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The marked line, with the notes on what the install did beyond it.
std::string lineFor(const std::string& folder, const std::string& notes = "") {
  // The folder stands in single quotes so the shell takes it literally, while "$PATH" is expanded
  // when the start-up file runs. The folder goes in front of the old PATH. The notes come after
  // the #, so the shell skips them. Tests compare this line byte for byte.
  return "export PATH='" + folder + "':\"$PATH\" # added by mervanto install" + notes + "\n";
}
// What a first install notes in a bare home, where neither ~/.local/bin nor .profile existed. The
// order of the two notes matters to the comparisons.
const std::string kMadeBoth = "; created the folder; created this file";

// A file put in place by a rename brings its own inode, so an unchanged number means the installed
// file was not swapped. A failed stat gives 0, so two missing files would compare equal.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// gtest builds a new fixture for each test, so every test starts with its own home and an
// unchanged env, whatever an earlier one did to them.
class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file does not create parent folders, so Downloads has to exist first.
    fs::create_directories(download.parent_path());
    fs::copy_file(MERVANTO_BIN, download);
  }

  // Runs a copy of the program with the test's environment.
  test::CommandResult run(const fs::path& program, std::vector<std::string> args) {
    // The program's path becomes the first argument. env is read at the time of the call, so a
    // test can change it between two runs to act as another console.
    args.insert(args.begin(), program.string());
    return test::runCommand(args, {}, env);
  }

  // home must stay the first member: the paths and env below are built from it, and members are
  // initialised in the order they are declared.
  TempDir home;
  const fs::path download = home / "Downloads/mervanto";
  const std::string folder = (home / ".local/bin").string();
  const std::string installed = folder + "/mervanto";
  const std::string version = kVersion;
  // PATH starts without ~/.local/bin, as in a console opened before the install. The config folder
  // lies inside the temporary home too, apart from the folder that install writes to.
  std::map<std::string, std::string> env{
      {"HOME", home.path().string()},
      {"PATH", "/usr/bin:/bin"},
      {"ZDOTDIR", ""},
      {"MERVANTO_CONFIG_DIR", (home / "config").string()},
  };
};

TEST_F(InstallCommand, FromADownloadThenFromTheInstalledFile) {
  auto first = run(download, {"install"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The whole text is compared, so the order of the lines counts as well as their wording.
  EXPECT_EQ(first.out, "Installed mervanto " + version + " to " + installed + "\n" + "Added " +
                           folder + " to your user PATH.\n" +
                           "Open a new terminal window to use it.\n" +
                           "You can delete the downloaded copy: " + download.string() + "\n" +
                           "Run `mervanto help` to get started.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(readFile(installed), readFile(download));
  EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));
  EXPECT_EQ(readFile(home / ".profile"), lineFor(folder, kMadeBoth));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // A single name in the folder also shows that no temporary or .old file was left there.
  EXPECT_EQ(names, std::vector<std::string>{"mervanto"});

  // Again from the installed file, in a console opened before the first
  // install (its PATH lacks the folder), and with a stray word.
  const ino_t inode = inodeOf(installed);
  auto second = run(installed, {"install", "extra"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The start-up file already names the folder but this process's PATH does not, so the program
  // reports the user PATH and still asks for a new terminal.
  EXPECT_EQ(second.out, "mervanto " + version + " is already installed at " + installed + ".\n" +
                            folder + " is already on your user PATH.\n" +
                            "Open a new terminal window to use it.\n" +
                            "Run `mervanto help` to get started.\n");
  EXPECT_EQ(inodeOf(installed), inode);  // nothing copied
  // A second install must not add the line again or alter its notes, which still describe what the
  // first one created.
  EXPECT_EQ(readFile(home / ".profile"), lineFor(folder, kMadeBoth));

  // And in a new console, where the folder is on PATH.
  env["PATH"] = folder + ":/usr/bin:/bin";
  auto third = run(installed, {"install"});
  ASSERT_EQ(third.status, 0) << third.err;
  // With the folder on the process's own PATH, the advice to open a new terminal goes away.
  EXPECT_EQ(third.out, "mervanto " + version + " is already installed at " + installed + ".\n" +
                           folder + " is on your PATH.\n" +
                           "Run `mervanto help` to get started.\n");
}

TEST_F(InstallCommand, NoModifyPathLeavesStartupFilesAlone) {
  auto r = run(download, {"--no-modify-path", "install"});
  // The option belongs to the command, not before it.
  EXPECT_EQ(r.status, 2);
  r = run(download, {"install", "--no-modify-path"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a start-up file to rely on, the output has to give the full path of the installed
  // program.
  EXPECT_NE(r.out.find(folder + " isn't on your PATH. Add it yourself, or run mervanto as " +
                       installed + ".\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(home / ".profile"));
  EXPECT_TRUE(fs::exists(installed));
}

TEST_F(InstallCommand, RelativeDirIsInstalledToAndShownAbsolute) {
  const fs::path before = fs::current_path();
  // The child inherits this working folder, and --dir is resolved against it. The old folder is
  // restored before the first ASSERT, since a failed ASSERT returns from the test and would leave
  // later tests in a deleted folder.
  fs::current_path(home.path());
  auto r = run(download, {"install", "--dir", "apps/./tools/", "--no-modify-path"});
  fs::current_path(before);
  ASSERT_EQ(r.status, 0) << r.err;
  // "apps/./tools/" loses both its "." and its final slash, so the message and the file use
  // home/apps/tools.
  const std::string abs = (home / "apps/tools").string();
  EXPECT_TRUE(r.out.starts_with("Installed mervanto " + version + " to " + abs + "/mervanto\n"))
      << r.out;
  EXPECT_TRUE(fs::exists(abs + "/mervanto"));
}

TEST_F(InstallCommand, NotesAnotherCopyEarlierOnPath) {
  const fs::path other = home / "old-tools";
  fs::create_directories(other);
  // The contents don't matter, but the file has the execute permission so that it counts as a
  // program a shell would run.
  writeFile(other / "mervanto", "#!/bin/sh\n");
  fs::permissions(other / "mervanto", fs::perms(0755));
  const std::string note =
      "Note: another mervanto at " + (other / "mervanto").string() +
      " comes first on your PATH. Remove it, or it will keep running instead.\n";

  // The note needs two things: the install folder is on PATH, and another copy is in an earlier
  // entry. The three runs cover both true, the order reversed, and the install folder absent.
  env["PATH"] = other.string() + ":" + folder;
  auto behind = run(download, {"install"});
  ASSERT_EQ(behind.status, 0) << behind.err;
  EXPECT_NE(behind.out.find(folder + " is on your PATH.\n" + note), std::string::npos)
      << behind.out;

  env["PATH"] = folder + ":" + other.string();
  auto ahead = run(download, {"install"});
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  EXPECT_EQ(ahead.out.find("Note:"), std::string::npos) << ahead.out;

  // Not on this console's PATH: the other copy is no reason for a note yet.
  env["PATH"] = other.string();
  auto elsewhere = run(download, {"install"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out.find("Note:"), std::string::npos) << elsewhere.out;
}

TEST_F(InstallCommand, ReplacesAnInstalledFileThatIsRunning) {
  ASSERT_EQ(run(download, {"install"}).status, 0);
  // The new download differs from the installed copy (trailing bytes do not
  // change what an ELF program does).
  writeFile(download, readFile(download) + "newer build");

  // Keep the installed program running: its standard output is a pipe that
  // is already full, so it blocks writing its version line.
  int fds[2];
  // The read end stays with the test, which later drains the pipe to release the child.
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char chunk[4096] = {};
  // In non-blocking mode a write to a full pipe returns -1, which ends the loop; a blocking write
  // would hang the test here. The flag belongs to the open pipe end that the child will share, so
  // it is cleared afterwards to make the child wait instead of failing.
  while (::write(fds[1], chunk, sizeof chunk) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the write end as its standard output and gives up the read end. The test closes
  // its own write end after the spawn, or the read loop below would never see the end of the data.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // argv takes pointers to writable characters, so the arguments live in strings that outlast the
  // spawn call.
  std::string arg0 = installed;
  std::string arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, not -1, so 0 is the only success.
  ASSERT_EQ(::posix_spawn(&pid, installed.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Wait until the child runs the installed file.
  const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
  // Until the child has loaded the installed file, this link can still name the test program. The
  // wait is at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && fs::read_symlink(exeLink) != fs::path(installed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends when time runs out, so the result is checked once more.
  ASSERT_EQ(fs::read_symlink(exeLink), fs::path(installed));

  // Linux refuses to open a running program's file for writing, so this succeeds only if the new
  // file takes over the name instead of being written into the old one.
  auto r = run(download, {"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Installed mervanto " + version + " to " + installed + "\n"))
      << r.out;
  // The appended bytes tell the new build from the old; the version line is the same for both.
  EXPECT_TRUE(readFile(installed).ends_with("newer build"));
  EXPECT_FALSE(fs::exists(installed + ".old"));  // POSIX lets it go at once
  EXPECT_EQ(::kill(pid, 0), 0);                  // and the old copy still runs

  // Let it finish: it still prints its version and exits cleanly.
  std::string out;
  char buf[4096];
  // read returns 0 once the child has exited and no write end is open any more.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The filler comes out first: with a 64 KiB pipe, 65536 zero bytes precede the version line.
  // Hence only the end is compared.
  EXPECT_TRUE(out.ends_with("mervanto " + version + "\n"));
}

TEST_F(InstallCommand, StartRemovesAnOldFileLeftBesideIt) {
  ASSERT_EQ(run(download, {"install", "--no-modify-path"}).status, 0);
  writeFile(installed + ".old", "the copy a replacement moved aside");
  // The version command has no install work of its own, so the removal has to come from the
  // program's start.
  auto r = run(installed, {"version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(installed + ".old"));
}

TEST_F(InstallCommand, UninstallRemovesFilePathLineAndEmptyFolder) {
  // This file and the config folder exist before the install, so uninstall has to leave both
  // behind.
  writeFile(home / ".profile", "export EDITOR=vi\n");
  fs::create_directories(home / "config");
  writeFile(home / "config/config.json", "{}\n");
  ASSERT_EQ(run(download, {"install"}).status, 0);

  // Run by the installed program itself.
  auto r = run(installed, {"uninstall", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + installed + "\n" + "Removed " + folder + " from your user PATH.\n" +
                       "Your account settings and saved contacts are still in " +
                       (home / "config").string() +
                       ". Delete that folder too if you're done with Mervanto.\n");
  // The install created this folder and nothing else is in it, so it goes along with the file.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(readFile(home / ".profile"), "export EDITOR=vi\n");
  EXPECT_EQ(readFile(home / "config/config.json"), "{}\n");
}

TEST_F(InstallCommand, InstallThenUninstallLeavesTheHomeAsItWas) {
  // Start-up files, one without a final line break, and a ~/.local/bin
  // that other tools share: all come back byte for byte.
  const std::string profile = "export EDITOR=vi\nexport PAGER=less";
  const std::string bashrc = "alias ll='ls -l'\n";
  writeFile(home / ".profile", profile);
  writeFile(home / ".bashrc", bashrc);
  fs::create_directories(folder);
  ASSERT_EQ(run(download, {"install"}).status, 0);
  // The install had to end the last line before adding its own, and notes that. Uninstall uses the
  // note to take the extra line break away again.
  EXPECT_EQ(readFile(home / ".profile"),
            profile + "\n" + lineFor(folder, "; file had no final line break"));
  auto r = run(installed, {"uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home / ".profile"), profile);
  EXPECT_EQ(readFile(home / ".bashrc"), bashrc);
  // The folder was there before the install, so it stays even though it is now empty.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  // In an empty home, what the install made goes again: .profile and the
  // folder (its parent, ~/.local, stays).
  TempDir bare;
  // Only HOME moves. folder and installed still point into the first home, so the checks below
  // spell out their paths from bare.
  env["HOME"] = bare.path().string();
  ASSERT_EQ(run(download, {"install"}).status, 0);
  // Run from the download, uninstall still finds the installed copy through HOME, not through its
  // own location.
  auto again = run(download, {"uninstall"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(bare / ".profile"));
  EXPECT_FALSE(fs::exists(bare / ".local/bin"));
}

TEST_F(InstallCommand, UninstallWithNothingInstalledStillTakesThePathEntry) {
  // This line carries no notes, so nothing says that the install created .profile. Uninstall
  // therefore empties the file but does not delete it.
  writeFile(home / ".profile", lineFor(folder));
  auto r = run(download, {"uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("mervanto isn't installed at " + installed + "\n" + "Removed " +
                                folder + " from your user PATH.\n"))
      << r.out;
  EXPECT_EQ(readFile(home / ".profile"), "");

  // Nothing installed, nothing on the user PATH: only the two notes.
  auto again = run(download, {"uninstall"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "mervanto isn't installed at " + installed + "\n" +
                           "Your account settings and saved contacts are still in " +
                           (home / "config").string() +
                           ". Delete that folder too if you're done with Mervanto.\n");
}

TEST_F(InstallCommand, PathTroubleIsReportedButInstallSucceeds) {
  // PATH has no way to escape a colon, so this folder can be installed to but can't be added.
  const std::string odd = (home / "a:b").string();
  // The option is also accepted with one dash and its value after "=".
  auto r = run(download, {"install", "-dir=" + odd});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Couldn't add " + odd +
                       " to your PATH: its name holds \":\", which separates PATH entries\n" +
                       "Add it yourself, or run mervanto as " + odd + "/mervanto.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(odd + "/mervanto"));
}

TEST_F(InstallCommand, Failures) {
  // A plain file where a folder is needed: creating file/bin fails at "file", and that is the path
  // the error names.
  writeFile(home / "file", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Laid over the fixture's env for this one run; an empty map changes nothing.
    std::map<std::string, std::string> env;
    // 1 is a command that failed, 2 is a command line that was not understood.
    int status;
    std::string err;
  } cases[] = {
      {"install without a home",
       {"install"},
       {{"HOME", ""}},
       1,
       "mervanto: couldn't work out your home folder; pass --dir\n"},
      {"uninstall without a home",
       {"uninstall"},
       {{"HOME", ""}},
       1,
       "mervanto: couldn't work out your home folder; pass --dir\n"},
      {"unknown option",
       {"install", "--force"},
       {},
       2,
       "mervanto: flag provided but not defined: -force\nRun `mervanto help` for usage.\n"},
      {"uninstall has no --no-modify-path",
       {"uninstall", "--no-modify-path"},
       {},
       2,
       "mervanto: flag provided but not defined: -no-modify-path\nRun `mervanto help` for "
       "usage.\n"},
      {"folder under a file",
       {"install", "--dir", (home / "file/bin").string()},
       {},
       1,
       "mervanto: mkdir " + (home / "file").string() + ": not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env is put back right after the run, so an empty HOME from one case does not reach the next.
    auto saved = env;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = run(download, c.args);
    env = saved;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home / ".profile"));
}

}  // namespace
}  // namespace mervanto
