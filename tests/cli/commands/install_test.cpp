// The file steps of install, and the PATH test of this process, in-process;
// the commands themselves are driven through the built program in
// install_binary_test.cpp.
#include "cli/commands/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Makes one system call behind the file helpers fail while it lives.
class FailingCalls {
 public:
  // Copies the whole table of calls, so a test may replace several of them and still get every one
  // back.
  FailingCalls() : saved_(fileCalls()) {}
  // Runs on an early return from a failed ASSERT too, so a broken call can't leak into the next
  // test.
  ~FailingCalls() { fileCalls() = saved_; }
  // This is the live table, not the saved copy: a change takes effect at once for all code in the
  // process that uses it.
  FileCalls& calls() { return fileCalls(); }

 private:
  FileCalls saved_;
};

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order; sorting makes them comparable with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyExecutable, ReplacesTheTargetWholeAndExecutable) {
  TempDir tmp;
  const std::string source = (tmp / "download").string();
  const std::string target = (tmp / "mervanto").string();
  // 307207 bytes. The odd 7 leaves a short last piece for any chunk size that is a power of two
  // above 4.
  std::string big(300 * 1024 + 7, '\0');  // more than one chunk
  // Runs through all 256 byte values, zero and line breaks included, so a copy that treated the
  // data as text would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  writeFile(source, big);
  writeFile(target, "old");
  writeFile(target + ".old", "left from an earlier install");

  auto copied = copyExecutable(source, target);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(target), big);
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, which must all be clear.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The earlier .old file is gone, and the replaced target left no new one.
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"download", "mervanto"}));
}

TEST(CopyExecutable, FailuresLeaveThePreviousFileAndNoTemporaryFile) {
  TempDir tmp;
  const std::string source = (tmp / "download").string();
  const std::string target = (tmp / "mervanto").string();
  writeFile(source, "new");
  writeFile(target, "old");
  struct Case {
    const char* name;
    // A plain function pointer, which a lambda without captures converts to. The replaced calls
    // return an error number directly, with 0 for success.
    void (*breakIt)(FileCalls&);
    const char* want;  // part of the error text
  } cases[] = {
      {"write",
       [](FileCalls& c) { c.write = [](intptr_t, const char*, size_t) { return ENOSPC; }; },
       "no space left on device"},
      {"close", [](FileCalls& c) { c.close = [](intptr_t) { return EIO; }; }, "input/output error"},
      {"every rename",
       [](FileCalls& c) { c.rename = [](const char*, const char*) { return EXDEV; }; },
       "invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so every case breaks one call while the others are real again.
    FailingCalls failing;
    c.breakIt(failing.calls());
    auto copied = copyExecutable(source, target);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message().find(c.want), std::string::npos) << copied.error().message();
    EXPECT_EQ(readFile(target), "old");
    // The temporary copy has to be cleaned up even when the call that failed was the one closing
    // it.
    EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"download", "mervanto"}));
  }
  // The loop's last guard is gone by now, so this failure comes from the real open of a missing
  // source.
  auto missing = copyExecutable((tmp / "nothing").string(), target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp / "nothing").string() + ": no such file or directory");
}

TEST(ReplaceExecutable, PutsTheOldFileBackWhenTheNewOneCannotGoInPlace) {
  TempDir tmp;
  const std::string target = (tmp / "mervanto").string();
  writeFile(target, "old");
  writeFile(tmp / "new", "new");
  FailingCalls failing;
  // The first rename (target aside to .old) works, the second fails.
  static int renames;
  // The counter is static because the lambda below can't capture, so it is reset here in case the
  // test runs more than once in a process.
  renames = 0;
  failing.calls().rename = [](const char* from, const char* to) {
    // Call 1 moves the target to .old, call 2 is the new file's move and is refused, and call 3
    // brings .old back through the real rename.
    if (++renames == 2) return EACCES;
    return ::rename(from, to) == 0 ? 0 : errno;
  };
  auto replaced = replaceExecutable((tmp / "new").string(), target);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().message().find("permission denied"), std::string::npos);
  EXPECT_EQ(readFile(target), "old");
  EXPECT_FALSE(fs::exists(target + ".old"));
  EXPECT_EQ(renames, 3);  // aside, the failed move, and back
}

TEST(ReplaceExecutable, FirstInstallHasNothingToMoveAside) {
  TempDir tmp;
  writeFile(tmp / "new", "new");
  // Renaming a target that doesn't exist gives "no such file", which must not count as a failure
  // here.
  ASSERT_TRUE(replaceExecutable((tmp / "new").string(), (tmp / "mervanto").string()));
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"mervanto"});
}

TEST(OnPath, MatchesAbsoluteCleanedEntries) {
  TempDir tmp;
  const std::string folder = (tmp / "bin").string();
  const fs::path before = fs::current_path();
  // Makes the relative entry "bin" mean tmp/bin, the folder being looked for.
  fs::current_path(tmp.path());
  // Entries are compared whole after cleaning: tmp//x/../bin matches although x doesn't exist,
  // while the folder's name with a "2" added does not.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/usr/bin:" + folder + ":/bin", true},
      {folder + "/", true},
      {tmp.path().string() + "//x/../bin", true},
      {"bin", true},  // relative entries are taken against the current folder
      {"::/usr/bin:", false},
      {folder + "2", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Lives for one round, so PATH is restored before the next case sets its own.
    ScopedEnv path{"PATH", c.path};
    EXPECT_EQ(onPath(folder), c.want) << c.path;
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace mervanto
