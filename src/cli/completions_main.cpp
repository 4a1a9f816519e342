// Writes the shell completion scripts at build time: bash, zsh or fish, named
// by the first argument, into the file named by the second.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "cli/completion.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} bash|zsh|fish OUTPUT\n", argc > 0 ? argv[0] : "completions");
    return 2;
  }
  auto script = mervanto::completionScript(argv[1]);
  if (!script) {
    fmt::print(stderr, "no completions for the shell {}\n", argv[1]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *script;
  out.close();
  if (!out) {
    fmt::print(stderr, "could not write {}\n", argv[2]);
    return 1;
  }
  return 0;
}
