#pragma once
// Runs a program for a test and collects what it wrote.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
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
// The same, calling whileRunning with the process id once it has started
// (to signal it, say) before waiting for it.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input,
                         const std::map<std::string, std::string>& env,
                         const std::function<void(int pid)>& whileRunning);

// Starts argv[0] (looked up on PATH) with the file actions given, in this
// process's environment with env laid over it; throws when it cannot start.
pid_t spawnCommand(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const posix_spawn_file_actions_t& actions);

}  // namespace mervanto::test
