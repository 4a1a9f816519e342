/*
 * Tests the helpers that find, compare, resolve and remove program files, against real files in
 * temporary folders. Comparison goes by the file itself, while absolutePath works on the text of a
 * path and the current folder. Removal tells "deleted" from "was not there" without treating the
 * second as an error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/executable.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(SameFile, ComparesIdentityNotText) {
  TempDir tmp;
  writeFile(tmp / "a", "same bytes");
  writeFile(tmp / "b", "same bytes");
  fs::create_hard_link(tmp / "a", tmp / "hard");
  fs::create_symlink(tmp / "a", tmp / "link");
  fs::create_directory(tmp / "sub");
  const std::string a = (tmp / "a").string();
  struct Case {
    std::string other;
    bool want;
  } cases[] = {
      {a, true},
      {(tmp / "sub/../a").string(), true},
      {(tmp / "hard").string(), true},
      {(tmp / "link").string(), true},
      {(tmp / "b").string(), false},
      {(tmp / "missing").string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameFile(a, c.other), c.want) << c.other;
  // A missing file is not even the same as itself, because there is no file to identify.
  EXPECT_FALSE(sameFile((tmp / "missing").string(), (tmp / "missing").string()));
}

TEST(CurrentExecutable, IsThisTestProgramWithLinksResolved) {
  auto self = currentExecutable();
  ASSERT_TRUE(self) << self.error().message();
  // On Linux /proc/self/exe leads to the running program, which gives an independent answer to
  // compare with.
  EXPECT_TRUE(sameFile(*self, "/proc/self/exe"));
  EXPECT_EQ(fs::path(*self), fs::canonical(*self));
}

TEST(RemoveExecutable, DeletesOrSaysItWasNotThere) {
  TempDir tmp;
  const std::string file = (tmp / "mervanto").string();
  writeFile(file, "x");
  auto removed = removeExecutable(file);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(file));
  auto again = removeExecutable(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
}

TEST(AbsolutePath, JoinsTheCurrentFolderAndCleans) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto rel = absolutePath("x/./y/../bin/");
  auto abs = absolutePath("/usr//local/../bin/");
  // The current folder belongs to the whole process, so it is restored before the assertions,
  // which could leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(rel);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*rel, (tmp.path() / "x/bin").string());
  EXPECT_EQ(*abs, "/usr/bin");
}

}  // namespace
}  // namespace mervanto
