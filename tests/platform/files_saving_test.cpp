// Saving beside other processes: a move that never replaces what is there,
// the in-use mark that keeps a running get's partial file from being taken
// for a stale one, and the free space of a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/rename_no_replace_posix.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TempFile written(const TempDir& dir, const std::string& content) {
  auto f = TempFile::create(dir.path().string(), ".mervanto-*.partial");
  EXPECT_TRUE(f);
  EXPECT_TRUE(f->write(content));
  EXPECT_TRUE(f->close());
  return std::move(*f);
}

TEST(FilesSaving, PublishingNeverReplacesAFile) {
  TempDir tmp;
  std::string target = (tmp / "report.pdf").string();
  test::writeFile(target, "first");
  TempFile second = written(tmp, "second");
  auto moved = second.publishAs(target);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(test::readFile(target), "first");
  EXPECT_EQ(test::readFile(second.path()), "second");  // still there, still temporary

  std::string free = (tmp / "report (2).pdf").string();
  ASSERT_TRUE(second.publishAs(free).value_or(false));
  EXPECT_EQ(test::readFile(free), "second");
  EXPECT_TRUE(second.path().empty());

  auto missing = renameNoReplace((tmp / "none").string(), (tmp / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rename " + (tmp / "none").string() + " " +
                                           (tmp / "x").string() + ": no such file or directory");
}

TEST(FilesSaving, RacingPublishersEachKeepTheirFile) {
  // Eight files published at once to one name, each taking the first free
  // "name (n)" it sees: none may land on another.
  TempDir tmp;
  std::string target = (tmp / "same").string();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      TempFile f = written(tmp, std::to_string(i));
      for (int n = 1; n < 100; ++n) {
        std::string name = n == 1 ? target : target + " (" + std::to_string(n) + ")";
        if (fs::exists(name)) continue;
        auto moved = f.publishAs(name);
        ASSERT_TRUE(moved);
        if (*moved) return;
      }
      ADD_FAILURE() << "no free name";
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(tmp.path())) contents.insert(test::readFile(e.path()));
  EXPECT_EQ(contents.size(), 8u);
}

TEST(FilesSaving, PublishingWorksWhereTheFilesystemLacksTheNoReplaceRename) {
  // NFS and FUSE mounts may lack renameat2's flag, and some of them hard
  // links too: the file must still reach its name (and never replace one),
  // not be lost with the download it came from.
  struct Case {
    const char* what;
    int (*link)(const char*, const char*);
    bool taken;
    bool moved;
  } cases[] = {
      {"links", [](const char* f, const char* t) { return ::link(f, t) == 0 ? 0 : errno; }, false,
       true},
      {"links, name taken",
       [](const char* f, const char* t) { return ::link(f, t) == 0 ? 0 : errno; }, true, false},
      {"no links", [](const char*, const char*) { return EPERM; }, false, true},
      {"no links, name taken", [](const char*, const char*) { return EPERM; }, true, false},
      {"no link call", [](const char*, const char*) { return ENOSYS; }, false, true},
  };
  NoReplaceCalls saved = noReplaceCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    noReplaceCalls() = {[](const char*, const char*) { return EINVAL; }, c.link};
    TempDir tmp;
    std::string target = (tmp / "report.pdf").string();
    if (c.taken) test::writeFile(target, "first");
    TempFile f = written(tmp, "second");
    std::string partial = f.path();
    auto moved = f.publishAs(target);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, c.moved);
    EXPECT_EQ(test::readFile(target), c.taken ? "first" : "second");
    EXPECT_EQ(fs::exists(partial), !c.moved);
  }
  noReplaceCalls() = saved;
}

TEST(FilesSaving, OnlyFilesNoProcessMarksInUseAreRemoved) {
  TempDir tmp;
  auto running = TempFile::create(tmp.path().string(), ".mervanto-*.partial");
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->markInUse());
  ASSERT_TRUE(running->write("being written"));
  ASSERT_TRUE(running->close());  // closed, but not yet renamed: still in use
  test::writeFile(tmp / ".mervanto-1.partial", "left by a killed run");

  EXPECT_EQ(removeIfUnused(running->path()).value_or(true), false);
  EXPECT_TRUE(fs::exists(running->path()));
  EXPECT_EQ(removeIfUnused((tmp / ".mervanto-1.partial").string()).value_or(false), true);
  EXPECT_FALSE(fs::exists(tmp / ".mervanto-1.partial"));
  EXPECT_EQ(removeIfUnused((tmp / "none").string()).value_or(true), false);

  // Once published, the mark is gone with it.
  std::string saved = (tmp / "saved").string();
  ASSERT_TRUE(running->publishAs(saved).value_or(false));
  EXPECT_EQ(removeIfUnused(saved).value_or(false), true);
}

TEST(FilesSaving, AFileJustMadeAndNotYetMarkedIsLeftToItsMaker) {
  // Between a get's creating its partial file and marking it, another get
  // clearing stale partials in the same folder must neither remove the file
  // nor hold a lock on it that would make the mark fail.
  TempDir tmp;
  auto fresh = TempFile::create(tmp.path().string(), ".mervanto-*.partial");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(removeIfUnused(fresh->path()).value_or(true), false);
  EXPECT_TRUE(fs::exists(fresh->path()));
  auto marked = fresh->markInUse();
  EXPECT_TRUE(marked) << marked.error().message();
  ASSERT_TRUE(fresh->write("content"));
  EXPECT_EQ(removeIfUnused(fresh->path()).value_or(true), false);
  EXPECT_TRUE(fs::exists(fresh->path()));
}

TEST(FilesSaving, FreeSpaceOfAFolder) {
  TempDir tmp;
  auto free = freeSpace(tmp.path().string());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
  auto missing = freeSpace((tmp / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "statvfs " + (tmp / "none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace mervanto
