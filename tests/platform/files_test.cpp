/*
 * Runs the file helpers against real files, each test working in a temporary folder of its own.
 * Failures come back as result values, and the tests pin their text: the operation, the path or
 * paths, then the reason in lower case. Whether a missing file is an error depends on the call:
 * lstatFile and readWholeFile succeed with an empty optional, while removeFile and renameFile
 * fail. The table behind fileCalls() is shared by the whole process, so the test that swaps an
 * entry saves the table first and puts it back afterwards.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Files, LstatTellsKindsWithoutFollowingLinks) {
  TempDir tmp;
  test::writeFile(tmp / "file", "abc");
  fs::create_directory(tmp / "dir");
  // The target is a folder, so a call that followed the link would report directory instead of
  // symlink.
  fs::create_symlink(tmp / "dir", tmp / "link");
  fs::create_symlink(tmp / "missing", tmp / "dangling");

  struct Case {
    const char* name;
    std::optional<FileType> type;
  } cases[] = {{"file", FileType::regular},
               {"dir", FileType::directory},
               {"link", FileType::symlink},
               {"dangling", FileType::symlink},
               {"missing", std::nullopt}};
  for (const auto& c : cases) {
    // Two layers to tell apart: the outer result says whether the lookup worked, the inner
    // optional whether anything is there. "missing" has to pass the first check and be empty in
    // the second.
    auto info = lstatFile((tmp / c.name).string());
    ASSERT_TRUE(info) << c.name;
    ASSERT_EQ(info->has_value(), c.type.has_value()) << c.name;
    if (c.type) {
      EXPECT_EQ((*info)->type, *c.type) << c.name;
      EXPECT_FALSE((*info)->ownedByOther) << c.name;
    }
  }
  EXPECT_EQ((*lstatFile((tmp / "file").string()))->size, 3);
  // "file" is a regular file, so looking below it gives ENOTDIR. That is an error, unlike the
  // plain absence of "missing" above.
  auto through = lstatFile((tmp / "file" / "x").string());
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "lstat " + (tmp / "file" / "x").string() + ": not a directory");
}

TEST(Files, ReadsWholeFilesAndTellsMissingApart) {
  TempDir tmp;
  // Long enough that a reader taking one modest buffer and stopping would return too little.
  std::string big(200000, 'x');
  test::writeFile(tmp / "big", big);
  EXPECT_EQ(readWholeFile((tmp / "big").string()).value(), big);
  EXPECT_EQ(readWholeFile((tmp / "none").string()).value(), std::nullopt);
  fs::create_directory(tmp / "dir");
  // Linux lets a folder be opened for reading and only fails the read itself, hence "read" in the
  // message.
  auto dir = readWholeFile((tmp / "dir").string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + (tmp / "dir").string() + ": is a directory");
}

TEST(Files, MakeDirsCreatesOwnerOnlyFoldersAndRefusesAFile) {
  TempDir tmp;
  std::string deep = (tmp / "a" / "b" / "c").string() + "/";
  ASSERT_TRUE(makeDirs(deep));
  // Every level is checked, since the folders made on the way to "c" must be just as closed to
  // others (0700) as the last one.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(tmp / p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_TRUE(makeDirs(deep));  // already there
  test::writeFile(tmp / "plain", "");
  auto r = makeDirs((tmp / "plain").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (tmp / "plain").string() + ": not a directory");
  EXPECT_FALSE(makeDirs((tmp / "plain" / "sub").string()));
}

TEST(Files, TempFileIsExclusivePrivateAndRemovedOnEveryWayOut) {
  TempDir tmp;
  // Declared outside the block so that the path can still be checked after the TempFile is
  // destroyed.
  std::string kept;
  {
    auto f = TempFile::create(tmp.path().string(), ".config.json.*");
    ASSERT_TRUE(f) << f.error().message();
    kept = f->path();
    std::string name = fs::path(kept).filename().string();
    EXPECT_TRUE(name.starts_with(".config.json."));
    // ".config.json." is 13 characters long, so a longer name proves that something took the place
    // of the "*", and the digit search below starts right at index 13.
    EXPECT_GT(name.size(), 13u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 13), std::string::npos);  // random digits
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(f->write("hello"));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(test::readFile(kept), "hello");
  }
  EXPECT_FALSE(fs::exists(kept));  // never renamed: gone with the object

  auto suffixed = TempFile::create(tmp.path().string(), "pre*.tmp");
  ASSERT_TRUE(suffixed);
  EXPECT_TRUE(fs::path(suffixed->path()).filename().string().ends_with(".tmp"));
  EXPECT_FALSE(TempFile::create(tmp.path().string(), "a/b*"));
  EXPECT_FALSE(TempFile::create((tmp / "missing").string(), "x*"));
}

TEST(Files, RenameReplacesAndSeamMakesCallsFail) {
  TempDir tmp;
  test::writeFile(tmp / "target", "old");
  {
    auto f = TempFile::create(tmp.path().string(), "t*");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new"));
    ASSERT_TRUE(f->close());
    // The TempFile still lives when its path is renamed away. Its destructor then finds nothing
    // under the old name and must leave the target alone.
    ASSERT_TRUE(renameFile(f->path(), (tmp / "target").string()));
  }
  EXPECT_EQ(test::readFile(tmp / "target"), "new");
  // Only "target" may be left: a second entry would be a temporary file that was not cleaned up.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);

  FileCalls saved = fileCalls();
  // The replacement returns the error number itself instead of setting errno. ENOSPC is then
  // expected to surface as "no space left on device".
  fileCalls().write = [](intptr_t, const char*, size_t) { return ENOSPC; };
  std::string path;
  {
    auto f = TempFile::create(tmp.path().string(), "t*");
    ASSERT_TRUE(f);
    path = f->path();
    auto w = f->write("data");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "write " + path + ": no space left on device");
  }
  fileCalls() = saved;
  EXPECT_FALSE(fs::exists(path));
  auto r = renameFile((tmp / "none").string(), (tmp / "target").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rename " + (tmp / "none").string() + " " +
                                     (tmp / "target").string() + ": no such file or directory");
}

// Joining works on the text alone and never looks at the disk. "a//b/../c" with "d" drops "b"
// against the ".." and gives "a/c/d"; ".." cannot climb above "/", but a leading one in a relative
// path is kept.
TEST(Files, JoinPathTidiesLexically) {
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  } cases[] = {
      {"/home/u/.config/", "mervanto", "/home/u/.config/mervanto"},
      {"./cfg/", "config.json", "cfg/config.json"},
      {"a//b/../c", "d", "a/c/d"},
      {"/..", "x", "/x"},
      {"..", "x", "../x"},
      {"", "x", "x"},
      {"a", "", "a"},
      {"", "", ""},
      {".", ".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

// Only slashes and "." elements at the end go, because a path such as "/a/link/" makes the system
// follow the link rather than name it. "/a/link//././/" shrinks to "/a/link", while "x." is an
// ordinary name and ".." is a real step, so both stay.
TEST(Files, WithoutTrailingDotsEndsInTheNamedElement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/link/", "/a/link"},   {"/a/link/.", "/a/link"}, {"/a/link//././/", "/a/link"},
      {"/a/link", "/a/link"},    {"/a/x.", "/a/x."},       {"/a/..", "/a/.."},
      {"/", "/"},                {"/.", "/"},              {"//", "/"},
      {".", "."},                {"./", "."},              {"a/.", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutTrailingDots(c.in), c.out) << c.in;
}

TEST(Files, RemoveAndExecutablePath) {
  TempDir tmp;
  test::writeFile(tmp / "f", "");
  EXPECT_TRUE(removeFile((tmp / "f").string()));
  auto again = removeFile((tmp / "f").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "remove " + (tmp / "f").string() + ": no such file or directory");
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  // Compares the files' identity, not the spelling of the paths; /proc/self/exe is Linux's link to
  // the running program.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace mervanto
