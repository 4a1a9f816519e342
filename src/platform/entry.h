#pragma once
// What the process entry takes from the system: its arguments as UTF-8, and
// standard output and error set up so that the UTF-8 text the program writes
// reads correctly wherever it goes.
#include <string>
#include <vector>

namespace mervanto {

// The arguments after the program's name. On Windows argv holds them in the
// ANSI code page, which garbles any name outside it, so there they are read
// from the UTF-16 command line instead.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Points std::cout and std::cerr at the system's standard output and error.
// A Windows console shows UTF-8 only when given it as UTF-16, so there a
// console is written to as such; a file or pipe, as everywhere else, gets
// the UTF-8 bytes as they are, with no line ends changed.
void setUpStandardStreams();

}  // namespace mervanto
