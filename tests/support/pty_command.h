#pragma once
// Runs a program with its standard error on a pseudo-terminal, as when a
// person watches it, while standard output goes to a file as in runCommand.
#include <map>
#include <string>
#include <vector>

#include "support/command.h"

namespace mervanto::test {

// err holds everything the terminal received, control sequences included.
CommandResult runWithTerminalStderr(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env = {});

}  // namespace mervanto::test
