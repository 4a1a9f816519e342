/*
 * Starts child processes through posix_spawn and gathers their results. runCommand puts the input
 * in a temporary folder, has the child's three standard streams opened on files there, waits for
 * the exit and reads the output back. spawnCommand does the launch itself and leaves the waiting
 * to its caller.
 */
#include "support/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace mervanto::test {

CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input,
                         const std::map<std::string, std::string>& env) {
  // A null std::function tests false, so the callback step is skipped.
  return runCommand(argv, input, env, nullptr);
}

CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input,
                         const std::map<std::string, std::string>& env,
                         const std::function<void(int pid)>& whileRunning) {
  // Files instead of pipes: no risk of a deadlock on large outputs.
  TempDir dir;
  writeFile(dir / "in", std::string(input));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child, which finds its streams already in place as descriptors 0, 1
  // and 2.
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  pid_t pid = 0;
  try {
    pid = spawnCommand(argv, env, actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child has not been waited for yet, so its pid cannot have been reused even if it has
  // already exited.
  if (whileRunning) whileRunning(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  CommandResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(dir / "out");
  result.err = readFile(dir / "err");
  return result;
}

pid_t spawnCommand(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    // Inherited entries that env overrides are dropped, so the child doesn't see the same name
    // twice.
    if (!env.contains(name)) envText.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once envText is complete: growing the vector could move its strings and
  // leave earlier pointers dangling.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno. argv needs at least the program
  // name.
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
    throw std::runtime_error("could not start " + argv[0]);
  }
  return pid;
}

}  // namespace mervanto::test
