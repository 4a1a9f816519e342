#include <cstdlib>

#include "cli/commands/install.h"

namespace mervanto {

// Where per-user programs go by the XDG base directory convention; most
// distributions put it on PATH already once it exists.
std::string defaultInstallDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.local/bin";
}

std::string installedFileName() { return "mervanto"; }

std::string displayPath(const std::string& path) { return path; }

}  // namespace mervanto
