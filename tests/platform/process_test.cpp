#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

struct Ran {
  Result<> result;
  std::string out, err;
};

Ran run(const ProcessSpec& spec, const ProcessInput* in = nullptr) {
  Ran r;
  r.result = runProcess(spec, in, outputTo(r.out), r.err);
  return r;
}

void writeScript(const fs::path& p, const std::string& body) {
  writeFile(p, body);
  ::chmod(p.c_str(), 0755);
}

// Sets an environment variable for one test and puts the old value back.
TEST(Process, ArgumentsReachTheProgramVerbatim) {
  // Characters a shell would act on must arrive untouched.
  std::vector<std::string> args = {"%s\n",       "two words", "$HOME", "a;b|c&d", "'quoted'",
                                   "\"double\"", "*",         "",      "-x",      "`id`"};
  Ran r = run({"printf", args});
  ASSERT_TRUE(r.result) << r.result.error().message();
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST(Process, WithoutSourceStandardInputIsTheNullDevice) {
  Ran r = run({"readlink", {"/proc/self/fd/0"}});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out, "/dev/null\n");
}

TEST(Process, VariablesSetOnTopOfTheInheritedEnvironment) {
  ScopedEnv env;
  env.set("MERVANTO_TEST_KEPT", "kept");
  env.set("MERVANTO_TEST_REPLACED", "old");
  env.set("MERVANTO_TEST_REPLACED_LONGER", "other");  // a longer name is not a match
  Ran r = run({"sh",
               {"-c",
                "printf '%s|%s|%s|%s' \"$MERVANTO_TEST_KEPT\" \"$MERVANTO_TEST_REPLACED\" "
                "\"$MERVANTO_TEST_REPLACED_LONGER\" \"$MERVANTO_TEST_NEW\"; "
                "env | grep -c '^MERVANTO_TEST_REPLACED='"},
               {{"MERVANTO_TEST_REPLACED", "new"}, {"MERVANTO_TEST_NEW", "added"}}});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out, "kept|new|other|added1\n");
}

TEST(Process, LargeInputAndOutputFlowTogether) {
  // More than a pipe holds in each direction: feeding and reading must
  // interleave or the child and we block on each other.
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessInput src = inputFrom(input);
  Ran r = run({"cat", {}}, &src);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Process, ChildThatStopsReadingInputIsNoError) {
  std::string input(4 * 1024 * 1024, 'x');
  ProcessInput src = inputFrom(input);
  Ran r = run({"head", {"-c", "10"}}, &src);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out, std::string(10, 'x'));
}

TEST(Process, OutcomesAndStandardError) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", "", "out\n", "err\n"},
      {"echo out; echo oops >&2; exit 3", "exit status 3", "out\n", "oops\n"},
      {"kill -9 $$", "signal: killed", "", ""},
      {"kill -TERM $$", "signal: terminated", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Ran r = run({"sh", {"-c", c.script}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.result);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message(), c.error);
      EXPECT_EQ(r.result.error().kind(), ErrorKind::plain);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Process, OutputReachesTheSinkWhileTheChildRuns) {
  // The child goes on only after the sink has seen its first line; a runner
  // that delivers output at the end would leave it waiting (and fail here).
  TempDir dir;
  fs::path flag = dir / "seen";
  std::string script = "echo first; i=0; while [ ! -e '" + flag.string() +
                       "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; [ -e '" +
                       flag.string() + "' ] && echo second";
  std::string out, err;
  ProcessOutput sink = [&](std::string_view piece) -> Result<> {
    out.append(piece);
    if (out.find("first\n") != std::string::npos) writeFile(flag, "");
    return {};
  };
  auto r = runProcess({"sh", {"-c", script}}, nullptr, sink, err);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "first\nsecond\n");
}

TEST(Process, SinkErrorStopsAndKillsTheChild) {
  // cat of an endless input never ends by itself: only the kill ends the run.
  std::string err;
  int calls = 0;
  ProcessOutput failing = [&](std::string_view) -> Result<> {
    ++calls;
    return fail("disk full");
  };
  auto r = runProcess({"cat", {"/dev/zero"}}, nullptr, failing, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(Process, SourceErrorStopsAndKillsTheChild) {
  ProcessInput failing = [](std::span<char>) -> Result<std::size_t> { return fail("read failed"); };
  std::string out, err;
  auto r = runProcess({"cat", {}}, &failing, outputTo(out), err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read failed");
}

TEST(Process, GrandchildHoldingThePipesDoesNotKeepTheRunWaiting) {
  // A program may start a helper that lives on (an agent) and keeps the
  // inherited pipes open; the run ends when the program itself has ended.
  TempDir dir;
  fs::path pidFile = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  Ran r = run({"sh", {"-c", "sleep 120 & echo $! > '" + pidFile.string() + "'; echo done"}});
  auto took = std::chrono::steady_clock::now() - started;
  std::string pid = readFile(pidFile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(Process, LookupFailuresAreNotFound) {
  TempDir dir;
  writeScript(dir / "in-cwd-only", "#!/bin/sh\necho ran\n");
  writeFile(dir / "not-executable", "#!/bin/sh\necho ran\n");
  fs::create_directory(dir / "a-folder");

  // A program in the current folder is not found through an empty or
  // relative PATH entry.
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv path("PATH", "::.:bin:/usr/bin:/bin");
  struct Case {
    std::string program;
  } cases[] = {
      {"no-such-program-anywhere"},  {"in-cwd-only"},
      {(dir / "missing").string()},  {(dir / "not-executable").string()},
      {(dir / "a-folder").string()}, {""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Ran r = run({c.program, {}});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), ErrorKind::notFound);
    EXPECT_EQ(r.out, "");
  }
  // The same program named by a path runs.
  Ran byPath = run({"./in-cwd-only", {}});
  fs::current_path(oldCwd);
  ASSERT_TRUE(byPath.result) << byPath.result.error().message();
  EXPECT_EQ(byPath.out, "ran\n");
}

TEST(Process, BareNameIsFoundOnPath) {
  TempDir dir;
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  writeScript(dir / "second" / "tool", "#!/bin/sh\necho second\n");
  writeFile(dir / "first" / "tool", "not a program");  // not executable: skipped
  ScopedEnv path("PATH",
                 (dir / "first").string() + ":" + (dir / "second").string() + ":/usr/bin:/bin");
  auto found = findProgram("tool");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (dir / "second" / "tool").string());
  Ran r = run({"tool", {}});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out, "second\n");
}

TEST(Process, ProgramThatCannotStartIsAStartFailure) {
  TempDir dir;
  writeScript(dir / "bad-interpreter", "#!/nonexistent/interpreter\n");
  writeScript(dir / "not-a-program", "no interpreter line, not a binary\n");
  for (const char* name : {"bad-interpreter", "not-a-program"}) {
    SCOPED_TRACE(name);
    Ran r = run({(dir / name).string(), {}});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), ErrorKind::plain);
    EXPECT_EQ(
        r.result.error().message().rfind("could not start " + (dir / name).string() + ": ", 0), 0u)
        << r.result.error().message();
  }
}

}  // namespace
}  // namespace mervanto
