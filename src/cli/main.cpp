// The process entry: clean up after an earlier install, run one command line,
// and turn its outcome into the report on standard error and the exit status.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  using namespace mervanto;
  watchInterrupts();  // before any thread starts
  cleanupOldExecutable();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<> r = run(args, std::cout);
  if (r) r = checkStandardOutput(std::cout);
  if (r) return 0;
  if (r.error().isUsage()) {
    fmt::print(stderr, "mervanto: {}\nRun `mervanto help` for usage.\n", r.error().message());
    return 2;
  }
  fmt::print(stderr, "mervanto: {}\n", r.error().message());
  return 1;
}
