/*
 * Runs the store against real temporary folders: a test saves or plants a state file, then checks
 * the exact bytes, the permission bits, the names left in the folder or the error text. Most go
 * through load and save with one of three types, Config, Session or KnownKeys, and the file name
 * is passed separately each time. The table that fileCalls() returns is shared by every store, so
 * the test that swaps its entries must put it back.
 */
#include "cli/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Masking with perms::all keeps the nine rwx bits and drops set-uid, set-gid and sticky, so a
// set-gid bit inherited from a parent folder cannot upset the comparison. The status call follows
// links.
fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Names in dir that a save may have left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The iterator already skips "." and "..", so a name with a leading dot here is a real entry.
    std::string name = e.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

TEST(ConfigDir, PicksTheFirstSetSource) {
  test::ScopedEnv env;
  // The trailing slash and space would reveal any trimming or path clean-up.
  env.set("MERVANTO_CONFIG_DIR", "./exact/ ");
  env.set("XDG_CONFIG_HOME", "/xdg/");
  env.set("HOME", "/home/u");
  EXPECT_EQ(configDir().value(), "./exact/ ");  // used exactly as given
  // A variable that is set but empty counts as not set, so the search moves on to the next source.
  // The slash ending "/xdg/" is not doubled in the result.
  env.set("MERVANTO_CONFIG_DIR", "");
  EXPECT_EQ(configDir().value(), "/xdg/mervanto");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(configDir().value(), "/home/u/.config/mervanto");
  env.unset("HOME");
  EXPECT_FALSE(configDir());
}

TEST(Store, SavesAtomicallyWithOwnerOnlyPermissions) {
  TempDir tmp;
  store st((tmp / "a" / "cfg").string());
  Config c;
  ASSERT_TRUE(st.load("config.json", c));  // no folder yet: nothing to read
  EXPECT_FALSE(fs::exists(tmp / "a"));

  c.Email = "me@example.org";
  c.Fingerprint = "ABCD";
  ASSERT_TRUE(st.save("config.json", c));
  // One save creates both missing levels, and the parent must be as private as the folder itself:
  // 0700 for each, 0600 for the file.
  EXPECT_EQ(permsOf(tmp / "a"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(tmp / "a" / "cfg"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(tmp / "a" / "cfg" / "config.json"),
            fs::perms::owner_read | fs::perms::owner_write);
  // An empty server is left out.
  EXPECT_EQ(readFile(tmp / "a" / "cfg" / "config.json"),
            "{\n  \"email\": \"me@example.org\",\n  \"fingerprint\": \"ABCD\"\n}\n");

  c.Server = "https://relay.example";
  // This save replaces an existing file, where the first one created it.
  ASSERT_TRUE(st.save("config.json", c));
  EXPECT_TRUE(leftovers(tmp / "a" / "cfg").empty());
  Config back;
  ASSERT_TRUE(st.load("config.json", back));
  EXPECT_EQ(back.Server, "https://relay.example");
  EXPECT_EQ(back.Email, "me@example.org");

  // Empty fields are left out one by one, so a wholly empty Config comes out as an empty object.
  ASSERT_TRUE(st.save("config.json", Config{}));
  EXPECT_EQ(readFile(tmp / "a" / "cfg" / "config.json"), "{}\n");
  st.remove("config.json");
  st.remove("config.json");  // a missing file is no error
  EXPECT_FALSE(fs::exists(tmp / "a" / "cfg" / "config.json"));
}

TEST(Store, AFailedSaveKeepsTheOldFileAndLeavesNothing) {
  TempDir tmp;
  store st(tmp.path().string());
  Config c{"", "old@example.org", "AAAA"};
  ASSERT_TRUE(st.save("config.json", c));
  const std::string before = readFile(tmp / "config.json");

  // A copy of the whole table, so that restoring it undoes whichever entry a step replaced.
  FileCalls saved = fileCalls();
  struct Step {
    const char* name;
    void (*breakIt)(FileCalls&);
  } steps[] = {
      {"write",
       [](FileCalls& f) { f.write = [](intptr_t, const char*, size_t) { return ENOSPC; }; }},
      {"chmod", [](FileCalls& f) { f.chmod = [](intptr_t, uint32_t) { return EPERM; }; }},
      {"close",
       [](FileCalls& f) {
         // Closes the real descriptor before reporting failure, so the simulated error does not
         // leak one.
         f.close = [](intptr_t h) {
           ::close(static_cast<int>(h));
           return EIO;
         };
       }},
      {"rename", [](FileCalls& f) { f.rename = [](const char*, const char*) { return EXDEV; }; }},
  };
  for (const auto& s : steps) {
    s.breakIt(fileCalls());
    auto r = st.save("config.json", Config{"", "new@example.org", "BBBB"});
    // Restored before the first assertion, because a failing ASSERT returns at once and would
    // leave the broken call in place for later tests.
    fileCalls() = saved;
    ASSERT_FALSE(r) << s.name;
    // The step's name doubles as the expected start of the message: the error names the call that
    // failed.
    EXPECT_TRUE(r.error().message().starts_with(s.name)) << r.error().message();
    EXPECT_EQ(readFile(tmp / "config.json"), before) << s.name;
    EXPECT_TRUE(leftovers(tmp.path()).empty()) << s.name;
  }
}

TEST(Store, RefusesLinksForTheFolderAndTheFiles) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linkdir");
  writeFile(tmp / "plain", "");
  const std::string suffix =
      " must be a directory, not a link or file; Mervanto won't keep credentials there";

  // A trailing separator or "." element must not walk around the check.
  for (const char* name : {"linkdir", "plain", "linkdir/", "linkdir/.", "linkdir//./", "plain/."}) {
    store st((tmp / name).string());
    auto sec = st.secure();
    ASSERT_FALSE(sec) << name;
    // The message repeats the path as it was given, trailing slash and dot included.
    EXPECT_EQ(sec.error().message(), (tmp / name).string() + suffix);
  }
  // A save reaches the folder through the link and is still refused there.
  for (const char* name : {"linkdir", "linkdir/", "linkdir/."}) {
    auto saved = store((tmp / name).string()).save("config.json", Config{});
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().message(), (tmp / name).string() + suffix);
    // Looks in the link's target, where a save that followed the link would have put the file.
    EXPECT_FALSE(fs::exists(tmp / "real" / "config.json"));
  }
  // A folder that does not exist yet passes the check; only something of the wrong kind in its
  // place is refused.
  EXPECT_TRUE(store((tmp / "missing").string()).secure());

  // A state file that is a link to a real one is not read.
  store st((tmp / "real").string());
  // The target is well-formed JSON with a token, so a load that followed the link would succeed
  // and fill in s.Token.
  writeFile(tmp / "elsewhere.json", R"({"token":"secret"})");
  fs::create_symlink(tmp / "elsewhere.json", tmp / "real" / "session.json");
  Session s;
  auto r = st.load("session.json", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      st.path("session.json") + " is a link or belongs to another user; Mervanto won't read it");
  EXPECT_EQ(s.Token, "");
}

TEST(Store, ReadsLenientlyAndRefusesBadJson) {
  TempDir tmp;
  store st(tmp.path().string());
  // Keys match in either case, unknown ones are ignored and the last duplicate wins. A null, for
  // the field or the whole document, leaves the existing value "keep" alone. An empty file is an
  // error, although a missing one is not.
  struct Case {
    const char* text;
    bool ok;
    const char* email;
  } cases[] = {
      {R"({"EMAIL":"a@x","unknown":1})", true, "a@x"},
      {R"({"email":null})", true, "keep"},
      {R"({"email":"a@x","email":"b@x"})", true, "b@x"},
      {"null", true, "keep"},
      {"not json", false, "keep"},
      {"", false, "keep"},
      {R"({"email":5})", false, "keep"},
      {"[]", false, "keep"},
  };
  for (const auto& c : cases) {
    writeFile(tmp / "config.json", c.text);
    Config cfg{"", "keep", ""};
    EXPECT_EQ(bool(st.load("config.json", cfg)), c.ok) << c.text;
    // What a failed load leaves in the struct is not checked.
    if (c.ok) {
      EXPECT_EQ(cfg.Email, c.email) << c.text;
    }
  }
}

TEST(Store, SessionKeepsItsTimeAsGiven) {
  TempDir tmp;
  store st(tmp.path().string());
  writeFile(tmp / "session.json",
            R"({"server":"https://s","email":"e","fingerprint":"F","token":"t",)"
            R"("expires_at":"2024-03-05T10:00:00.250+01:00"})");
  Session s;
  ASSERT_TRUE(st.load("session.json", s));
  // 10:00 at +01:00 is 09:00 UTC, and the quarter second does not count towards whole seconds.
  EXPECT_EQ(s.ExpiresAt.unixSeconds(), 1709629200);
  ASSERT_TRUE(st.save("session.json", s));
  // The offset survives the round trip instead of turning into UTC; only the trailing zero of .250
  // is dropped.
  EXPECT_EQ(readFile(tmp / "session.json"),
            "{\n"
            "  \"server\": \"https://s\",\n"
            "  \"email\": \"e\",\n"
            "  \"fingerprint\": \"F\",\n"
            "  \"token\": \"t\",\n"
            "  \"expires_at\": \"2024-03-05T10:00:00.25+01:00\"\n"
            "}\n");
  writeFile(tmp / "session.json", R"({"expires_at":"tomorrow"})");
  EXPECT_FALSE(st.load("session.json", s));
}

TEST(Store, KnownKeysReadTheOlderFormAndWriteTheFullOneSorted) {
  TempDir tmp;
  store st(tmp.path().string());
  // Three shapes in one file: a bare string holding just the fingerprint, a full object, and an
  // object with an upper-case key and fields missing.
  writeFile(tmp / "known_keys.json",
            R"({"zed@x.org":"AAAA",)"
            R"("amy@x.org":{"fingerprint":"BBBB","verified":true,)"
            R"("pinned_at":"2024-03-05T07:08:09Z","via":"trust"},)"
            R"("<b>&co@x.org":{"FINGERPRINT":"CCCC","via":"first use\u2028"}})");
  KnownKeys keys;
  ASSERT_TRUE(st.load("known_keys.json", keys));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["zed@x.org"].Fingerprint, "AAAA");
  EXPECT_FALSE(keys["zed@x.org"].Verified);
  EXPECT_TRUE(keys["zed@x.org"].PinnedAt.isZero());
  EXPECT_EQ(keys["zed@x.org"].Via, "");
  EXPECT_TRUE(keys["amy@x.org"].Verified);

  ASSERT_TRUE(st.save("known_keys.json", keys));
  // Entries are ordered by key, so "<" comes before the letters. The characters <, >, & and U+2028
  // are written as escapes. An empty via is omitted, while a false verified and a zero time are
  // still written out.
  EXPECT_EQ(readFile(tmp / "known_keys.json"),
            "{\n"
            "  \"\\u003cb\\u003e\\u0026co@x.org\": {\n"
            "    \"fingerprint\": \"CCCC\",\n"
            "    \"verified\": false,\n"
            "    \"pinned_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"via\": \"first use\\u2028\"\n"
            "  },\n"
            "  \"amy@x.org\": {\n"
            "    \"fingerprint\": \"BBBB\",\n"
            "    \"verified\": true,\n"
            "    \"pinned_at\": \"2024-03-05T07:08:09Z\",\n"
            "    \"via\": \"trust\"\n"
            "  },\n"
            "  \"zed@x.org\": {\n"
            "    \"fingerprint\": \"AAAA\",\n"
            "    \"verified\": false,\n"
            "    \"pinned_at\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "}\n");

  ASSERT_TRUE(st.save("known_keys.json", KnownKeys{}));
  EXPECT_EQ(readFile(tmp / "known_keys.json"), "{}\n");

  // Wrong types are refused at each level: the entry, a field inside it, and the document itself.
  // An empty string is no valid time either.
  for (const char* bad : {R"({"a@x":5})", R"({"a@x":["AAAA"]})", R"({"a@x":{"verified":"yes"}})",
                          R"({"a@x":{"pinned_at":""}})", R"(["a@x"])"}) {
    writeFile(tmp / "known_keys.json", bad);
    KnownKeys k;
    EXPECT_FALSE(st.load("known_keys.json", k)) << bad;
  }
}

TEST(Store, RefusesTimesThatCannotBeWritten) {
  TempDir tmp;
  // The zero time is 1 January of year 1. Year 0 is a leap year of 366 days, so going back 400
  // days passes right through it.
  PinnedKey k{"AAAA", false, Time().add(-400 * 24 * kHour), ""};  // year -1
  EXPECT_FALSE(store(tmp.path().string()).save("known_keys.json", KnownKeys{{"a@x", k}}));
  EXPECT_FALSE(fs::exists(tmp / "known_keys.json"));
}

}  // namespace
}  // namespace mervanto
