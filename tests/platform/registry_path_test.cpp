// The rules of the Windows user PATH, checked against a registry kept in
// memory: what is stored, in which type, and what is announced.
#include "platform/registry_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace mervanto {
namespace {

// The state behind both fakes. They hold only references to it, so it must outlive them, and a
// test can read it after the call to see what was stored, counted or asked for.
struct FakeRegistry {
  bool keyExists = true;
  // Empty means that the value does not exist, which differs from a value holding empty text.
  std::optional<RegistryValue> path;
  std::optional<std::string> failWrite;  // the error every write gives
  std::map<std::string, std::string> variables{{"LOCALAPPDATA", R"(C:\Users\me\AppData\Local)"}};
  int writes = 0;
  int broadcasts = 0;
  std::vector<std::string> folderRemovals;
};

class FakeKey : public EnvironmentKey {
 public:
  explicit FakeKey(FakeRegistry& r) : r_(r) {}
  Result<std::optional<RegistryValue>> readPath() override { return r_.path; }
  Result<> writePath(const std::string& text) override {
    // A refused write returns before the count and the stored value change, so a test can tell it
    // from a write that went through. The text goes in as an argument, not as the format itself.
    if (r_.failWrite) return fail("{}", *r_.failWrite);
    ++r_.writes;
    // The caller hands over text only; the type is set here. A value that starts as a plain string
    // therefore turns expandable on its first write.
    r_.path = RegistryValue{RegistryValueType::expandableString, text};
    return {};
  }

 private:
  FakeRegistry& r_;
};

class FakeEnvironment : public UserEnvironment {
 public:
  explicit FakeEnvironment(FakeRegistry& r) : r_(r) {}
  Result<std::unique_ptr<EnvironmentKey>> openKey() override {
    if (!r_.keyExists) return fail("The system cannot find the file specified.");
    // Each call makes a new key, but all of them work on the same registry, so a later call sees
    // what an earlier one wrote.
    return std::make_unique<FakeKey>(r_);
  }
  // %NAME% references as Windows expands them; a reference to an unknown
  // variable stays as written, and "%FAIL%" stands for a failing expansion.
  std::optional<std::string> expand(const std::string& text) override {
    if (text.find("%FAIL%") != std::string::npos) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t open = text.find('%', i);
      // A "%" without a partner ends the loop, and the rest is copied as it stands. For
      // "%LOCALAPPDATA%\Programs", open is 0 and close is 13, so the name looked up is the 12
      // characters between them and the scan goes on at 14.
      std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
      if (close == std::string::npos) break;
      auto var = r_.variables.find(text.substr(open + 1, close - open - 1));
      out += text.substr(i, open - i);
      // An unknown name is put back with both its percent signs.
      out += var != r_.variables.end() ? var->second : text.substr(open, close - open + 1);
      i = close + 1;
    }
    // When the last reference ends the text, i equals its length and the tail is empty.
    return out + text.substr(std::min(i, text.size()));
  }
  void broadcastEnvironmentChange() override { ++r_.broadcasts; }
  void removeEmptyFolder(const std::string& folder) override {
    // Noted before the deletion is tried, so tests can also prove that no removal was asked for.
    r_.folderRemovals.push_back(folder);
    std::error_code ec;
    // Deletes for real, but std::filesystem::remove refuses a folder that still holds something;
    // the error lands in ec and is dropped, which leaves such a folder in place.
    std::filesystem::remove(folder, ec);
  }

 private:
  FakeRegistry& r_;
};

// Shorthands for stored values of the two text types. Tests start from either one to see whether
// the type changes.
RegistryValue sz(std::string text) { return {RegistryValueType::string, std::move(text)}; }
RegistryValue expandSz(std::string text) {
  return {RegistryValueType::expandableString, std::move(text)};
}

const std::string kFolder = R"(C:\Users\me\AppData\Local\Programs\Mervanto)";

// Each case ends in a write, so the other entries come out tidied: "A;;B;" loses its empty entries
// and becomes "A;B;" plus the folder. References and quotes in the entries that stay are kept as
// they were.
TEST(RegistryPathAdd, WritesExpandableStringAndAnnounces) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> before;
    std::string after;
  } cases[] = {
      {"no value yet", std::nullopt, kFolder},
      {"empty value", sz(""), kFolder},
      {"empty entries and a trailing separator go", sz("A;;B;"), "A;B;" + kFolder},
      {"a plain string becomes expandable", sz(R"(C:\Tools)"), R"(C:\Tools;)" + kFolder},
      {"references are kept as stored", expandSz(R"(%USERPROFILE%\bin)"),
       R"(%USERPROFILE%\bin;)" + kFolder},
      {"a quoted entry is not the folder", expandSz('"' + kFolder + '"'),
       '"' + kFolder + "\";" + kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    reg.path = c.before;
    FakeEnvironment env(reg);
    auto msg = addToPath(env, kFolder);
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg, "Added " + kFolder + " to your user PATH.");
    ASSERT_TRUE(reg.path);
    EXPECT_EQ(reg.path->type, RegistryValueType::expandableString);
    EXPECT_EQ(reg.path->text, c.after);
    // One change, one announcement.
    EXPECT_EQ(reg.broadcasts, 1);
  }
}

// The same folder in five spellings: among stray separators, through a variable, in another letter
// case with a trailing backslash, with forward slashes, and by way of "..". Each has to count as
// present, although the value is a plain string and one spelling needs expanding.
TEST(RegistryPathAdd, FolderAlreadyThereChangesNothing) {
  const char* stored[] = {
      R"(C:\Windows;C:\Users\me\AppData\Local\Programs\Mervanto;;)",
      R"(%LOCALAPPDATA%\Programs\Mervanto)",
      R"(c:\users\ME\appdata\local\programs\mervanto\)",
      R"(C:/Users/me/AppData/Local/Programs/Mervanto)",
      R"(C:\Users\me\AppData\Local\Programs\Other\..\Mervanto)",
  };
  for (const char* text : stored) {
    SCOPED_TRACE(text);
    FakeRegistry reg;
    reg.path = sz(text);
    FakeEnvironment env(reg);
    auto msg = addToPath(env, kFolder);
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg, kFolder + " is already on your user PATH.");
    EXPECT_EQ(reg.path->text, text);  // byte for byte, and still REG_SZ
    EXPECT_EQ(reg.path->type, RegistryValueType::string);
    EXPECT_EQ(reg.writes, 0);
    EXPECT_EQ(reg.broadcasts, 0);
  }
}

TEST(RegistryPathEntry, MatchesAfterExpansionOnly) {
  FakeRegistry reg;
  FakeEnvironment env(reg);
  EXPECT_TRUE(pathEntryIs(env, R"(%LOCALAPPDATA%\Programs\Mervanto\)", kFolder));
  EXPECT_FALSE(pathEntryIs(env, R"(%UNKNOWN%\Programs\Mervanto)", kFolder));
  // When expansion fails the entry is compared as stored.
  EXPECT_TRUE(pathEntryIs(env, R"(C:\%FAIL%\..\x)", R"(C:\%FAIL%\..\x)"));
  // Quotes are part of the entry and are not stripped. That is why the add test above appends the
  // folder after a quoted copy of itself.
  EXPECT_FALSE(pathEntryIs(env, R"("C:\x")", R"(C:\x)"));
  // The folder itself is never expanded.
  EXPECT_FALSE(pathEntryIs(env, kFolder, R"(%LOCALAPPDATA%\Programs\Mervanto)"));
}

TEST(RegistryPathRemove, DropsEveryMatchAndTheEmptyFolder) {
  mervanto::test::TempDir tmp;
  // A real folder, unlike kFolder, which is only text to match: the fake deletes on disk, so the
  // result can be checked there.
  const std::string folder = (tmp / "Mervanto").string();
  std::filesystem::create_directory(folder);
  FakeRegistry reg;
  // The folder is listed twice, once with a trailing backslash. Both entries go, and since the
  // value is rewritten anyway the empty entry goes too, leaving "A;B;C".
  reg.path = sz("A;" + folder + ";;B;" + folder + "\\;C");
  FakeEnvironment env(reg);
  auto msg = removeFromPath(env, folder);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "Removed " + folder + " from your user PATH.");
  EXPECT_EQ(reg.path->text, "A;B;C");
  EXPECT_EQ(reg.path->type, RegistryValueType::expandableString);
  EXPECT_EQ(reg.broadcasts, 1);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(RegistryPathRemove, FolderHoldingFilesStays) {
  mervanto::test::TempDir tmp;
  const std::string folder = (tmp / "Mervanto").string();
  std::filesystem::create_directory(folder);
  mervanto::test::writeFile(std::filesystem::path(folder) / "notes.txt", "x");
  FakeRegistry reg;
  reg.path = expandSz(folder);
  FakeEnvironment env(reg);
  ASSERT_TRUE(removeFromPath(env, folder));
  // With its only entry gone the value stays, holding empty text; it is not deleted.
  EXPECT_EQ(reg.path->text, "");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "notes.txt"));
}

TEST(RegistryPathRemove, FolderNotThereWritesNothing) {
  mervanto::test::TempDir tmp;
  const std::string folder = (tmp / "Mervanto").string();
  std::filesystem::create_directory(folder);
  // No value at all, and a value without the folder. The second has empty entries on purpose: they
  // are tidied only as part of a real change, never as a reason to write.
  for (std::optional<RegistryValue> before :
       {std::optional<RegistryValue>(), std::optional(sz("A;;B;"))}) {
    FakeRegistry reg;
    reg.path = before;
    FakeEnvironment env(reg);
    auto msg = removeFromPath(env, folder);
    ASSERT_TRUE(msg) << msg.error().message();
    // An empty message on success is how the caller learns that nothing was removed.
    EXPECT_EQ(*msg, "");
    EXPECT_EQ(reg.writes, 0);
    EXPECT_EQ(reg.broadcasts, 0);
    EXPECT_TRUE(reg.folderRemovals.empty());
    EXPECT_EQ(reg.path.has_value(), before.has_value());
  }
  // Though empty, the folder stays, because it was not on the PATH.
  EXPECT_TRUE(std::filesystem::exists(folder));
}

TEST(RegistryPath, FailuresAreReturnedAndLeaveTheValue) {
  struct Case {
    const char* name;
    bool keyExists;
    std::optional<RegistryValue> before;
    std::optional<std::string> failWrite;
    std::string error;
  } cases[] = {
      {"no Environment key", false, std::nullopt, std::nullopt,
       "The system cannot find the file specified."},
      {"not a text value", true, RegistryValue{RegistryValueType::other, ""}, std::nullopt,
       "the user PATH in the registry is not a text value"},
      {"write refused", true, sz("A;" + kFolder), std::string("Access is denied."),
       "Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    reg.keyExists = c.keyExists;
    reg.path = c.before;
    reg.failWrite = c.failWrite;
    FakeEnvironment env(reg);
    // Adding a new folder and removing a listed one both need to write.
    auto added = addToPath(env, R"(D:\elsewhere)");
    // Runs against what the failed add left behind, so the text check at the end covers both calls
    // at once.
    auto removed = removeFromPath(env, kFolder);
    ASSERT_FALSE(added);
    ASSERT_FALSE(removed);
    EXPECT_EQ(added.error().message(), c.error);
    EXPECT_EQ(removed.error().message(), c.error);
    // Announcing and deleting the folder may only follow a write that succeeded.
    EXPECT_EQ(reg.broadcasts, 0);
    EXPECT_TRUE(reg.folderRemovals.empty());
    if (c.before) {
      EXPECT_EQ(reg.path->text, c.before->text);
    }
  }
}

}  // namespace
}  // namespace mervanto
