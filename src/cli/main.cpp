// The process entry: clean up after an earlier install, run one command line,
// and turn its outcome into the report on standard error and the exit status.
#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/entry.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  using namespace mervanto;
  watchInterrupts();  // before any thread starts
  setUpStandardStreams();
  cleanupOldExecutable();

  Result<> r = run(commandLineArguments(argc, argv), std::cout);
  if (r) r = checkStandardOutput(std::cout);
  if (r) return 0;
  if (r.error().isUsage()) {
    std::cerr << fmt::format("mervanto: {}\nRun `mervanto help` for usage.\n", r.error().message());
    return 2;
  }
  std::cerr << fmt::format("mervanto: {}\n", r.error().message());
  return 1;
}
