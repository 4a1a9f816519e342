#pragma once
// Runs a program with its standard error on a pseudo-terminal, as when a
// person watches it, while standard output goes to a file as in runCommand.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/command.h"

namespace mervanto::test {

// err holds everything the terminal received, control sequences included.
// With typed set, standard input is the terminal too and typed is what a
// person entered there, as if ahead of any question. columns, when not 0, is
// the terminal's width as the program finds it.
CommandResult runWithTerminalStderr(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env = {},
                                    const std::optional<std::string>& typed = std::nullopt,
                                    int columns = 0);

}  // namespace mervanto::test
