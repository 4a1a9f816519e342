#pragma once
// Runs a program for a test and collects what it wrote.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mervanto::test {

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with argv, the given standard input and
// extra environment variables; waits for it.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input = {},
                         const std::map<std::string, std::string>& env = {});

}  // namespace mervanto::test
