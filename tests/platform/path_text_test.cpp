#include "platform/path_text.h"

#include <gtest/gtest.h>

#include "core/case_fold.h"

namespace mervanto {
namespace {

TEST(CleanWindowsPath, TidiesByTextAlone) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\Users\me\AppData\Local\Programs\Mervanto\)",
       R"(C:\Users\me\AppData\Local\Programs\Mervanto)"},
      {"C:/Users//me/./bin", R"(C:\Users\me\bin)"},
      {R"(C:\a\b\..\..\..\c)", R"(C:\c)"},  // ".." stops at the root
      {R"(C:\)", R"(C:\)"},
      {"C:", "C:."},
      {R"(C:x\..\..\y)", R"(C:..\y)"},  // relative to the drive's folder
      {R"(\\server\share)", R"(\\server\share\)"},
      {R"(\\server\share\dir\..\x\)", R"(\\server\share\x)"},
      {R"(..\a\.\b\)", R"(..\a\b)"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << c.in;
}

TEST(SamePath, FollowsEachSystemsRules) {
  struct Case {
    const char* a;
    const char* b;
    bool windows;
    bool posix;
  } cases[] = {
      {R"(C:\Users\Me\bin)", R"(c:\users\me\BIN\)", true, false},
      {"C:/Users/me/bin", R"(C:\Users\me\bin)", true, false},
      {R"(C:\a\.\b\..\bin)", R"(C:\a\bin)", true, false},
      {R"(C:\Straße)", R"(C:\STRASSE)", false, false},        // ß has no one-letter fold
      {"C:\\\xC3\x84pfel", "C:\\\xC3\xA4PFEL", true, false},  // Ä and ä
      {"/home/me/.local/bin/", "/home/me//.local/./bin", true, true},
      {"/home/me/bin", "/home/me/Bin", true, false},
      {"/a/b/../c", "/a/c", true, true},
      {"/a/b", "/a/c", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsSamePath(c.a, c.b), c.windows) << c.a << " | " << c.b;
    EXPECT_EQ(posixSamePath(c.a, c.b), c.posix) << c.a << " | " << c.b;
  }
}

TEST(EqualFold, UsesSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Mervanto", "mERVANTO", true},
      {"k", "\xE2\x84\xAA", true},         // Kelvin sign folds to k
      {"s", "\xC5\xBF", true},             // long s folds to s
      {"\xCE\xA3", "\xCF\x82", true},      // capital sigma and final sigma
      {"\xC3\x9F", "ss", false},           // ß would need a two-letter fold
      {"\xE1\xBA\x9E", "\xC3\x9F", true},  // capital sharp s folds to ß
      {"\xC4\xB0", "i", false},            // dotted capital I has no simple fold
      {"abc", "ab", false},
      {"\xFF", "\xFE", true},  // two invalid bytes: U+FFFD each
      {"\xFF", "\xEF\xBF\xBD", true},
      {"a\xFF", "A", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(FoldCase, StridedRunsFoldOnlyTheirMembers) {
  EXPECT_EQ(foldCase(U'\u0100'), U'\u0101');  // Ā → ā, a run stepping by two
  EXPECT_EQ(foldCase(U'\u0101'), U'\u0101');
  EXPECT_EQ(foldCase(U'\u012E'), U'\u012F');  // the run's last member
  EXPECT_EQ(foldCase(U'Z'), U'z');
  EXPECT_EQ(foldCase(U'['), U'[');
  EXPECT_EQ(foldCase(U'\U0001E900'), U'\U0001E922');  // Adlam, the table's far end
}

TEST(SplitPathList, DropsEmptyEntries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitPathList("/usr/bin::/bin:", ':'), (V{"/usr/bin", "/bin"}));
  EXPECT_EQ(splitPathList(R"(A;;B;)", ';'), (V{"A", "B"}));
  EXPECT_EQ(splitPathList(R"("C:\x;y";D)", ';'), (V{R"("C:\x)", R"(y")", "D"}));  // no quote rule
  EXPECT_EQ(splitPathList("", ':'), V{});
}

TEST(SplitWindowsPathList, KeepsSemicolonsInsideQuotes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {R"(C:\Windows;"C:\My;Tools";D:\bin)", {R"(C:\Windows)", R"(C:\My;Tools)", R"(D:\bin)"}},
      {R"(C:\a;;"";C:\b;)", {R"(C:\a)", R"(C:\b)"}},
      {R"(C:\Pro"gram "Files)", {R"(C:\Program Files)"}},
      {R"("C:\unclosed;D:\x)", {R"(C:\unclosed;D:\x)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitWindowsPathList(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mervanto
