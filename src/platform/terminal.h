#pragma once
// Whether a person can be asked: standard input attached to an interactive
// console. Standard error is not examined.
#include <optional>
#include <string>

namespace mervanto {

bool isTerminal();

// Whether standard error is an interactive console (for progress lines).
bool stderrIsTerminal();

// How many columns the console on standard error has now; none when it is
// not a console or does not say.
std::optional<int> stderrColumns();

// The device name of the terminal on standard input ("/dev/pts/3"), for
// programs that must open it themselves to ask something; none when standard
// input is not a terminal, or on systems where consoles have no such name.
std::optional<std::string> terminalName();

}  // namespace mervanto
