/*
 * Answers the console questions by querying the kernel about standard input or standard error
 * afresh on each call, keeping nothing between calls.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace mervanto {

bool isTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<int> stderrColumns() {
  winsize size{};
  // Zero columns means the terminal's size is unknown.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return int(size.ws_col);
}

std::optional<std::string> terminalName() {
  if (!isTerminal()) return std::nullopt;
  const char* name = ::ttyname(STDIN_FILENO);
  if (!name) return std::nullopt;
  return std::string(name);
}

}  // namespace mervanto
