/*
 * Runs a child with its standard error on the slave end of a pseudo-terminal and gathers what
 * reaches the master, while standard output goes to a temporary file that is read after the child
 * ends. Size and file actions are settled before the spawn; typed input is written after it.
 */
#include "support/pty_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

// Reads what the terminal has; false once the other side is gone for good.
bool drain(int master, std::string& into, int timeoutMs) {
  pollfd p{master, POLLIN, 0};
  // Silence is not the end: with nothing to read in timeoutMs the result is still true.
  if (::poll(&p, 1, timeoutMs) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(master, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Linux answers EIO once no process holds the terminal's other end.
  return n < 0 && errno == EINTR;
}

}  // namespace

CommandResult runWithTerminalStderr(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env,
                                    const std::optional<std::string>& typed, int columns) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  if (columns > 0) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (::ioctl(master, TIOCSWINSZ, &size) != 0) throw std::runtime_error("no terminal size");
  }
  // ptsname may reuse a static buffer, so the name is copied at once.
  std::string slave = ::ptsname(master);

  TempDir dir;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, typed ? slave.c_str() : "/dev/null",
                                   typed ? O_RDWR | O_NOCTTY : O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  // The master was opened without close-on-exec, so the child's copy has to be closed explicitly.
  posix_spawn_file_actions_addclose(&actions, master);

  pid_t pid = 0;
  try {
    pid = spawnCommand(argv, env, actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(master);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);

  // The line discipline holds the typed line until the program reads it.
  if (typed && ::write(master, typed->data(), typed->size()) != static_cast<ssize_t>(typed->size())) {
    throw std::runtime_error("could not type at the terminal");
  }

  // Read while it runs, so a full terminal buffer never stops it.
  CommandResult result;
  int status = 0;
  for (;;) {
    // The wait of up to 50 ms also paces the waitpid polling while the program is silent.
    drain(master, result.err, 50);
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
  }
  // Output written just before the exit may still be buffered, and one drain takes at most 4096
  // bytes. The poll ends the loop when nothing is ready, since drain alone would keep returning
  // true if a descendant still held the terminal.
  while (drain(master, result.err, 0)) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  ::close(master);
  // A program killed by a signal has no exit status and reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(dir / "out");
  return result;
}

}  // namespace mervanto::test
