#pragma once
// Whether a person can be asked: standard input attached to an interactive
// console. Standard error is not examined.
#include <optional>
#include <string>

namespace mervanto {

bool isTerminal();

// Whether standard error is an interactive console (for progress lines).
bool stderrIsTerminal();

// The device name of the terminal on standard input ("/dev/pts/3"), for
// programs that must open it themselves to ask something; none when standard
// input is not a terminal, or on systems where consoles have no such name.
std::optional<std::string> terminalName();

}  // namespace mervanto
