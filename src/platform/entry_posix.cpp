#include "platform/entry.h"

namespace mervanto {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

// The C++ streams already write bytes as they are.
void setUpStandardStreams() {}

}  // namespace mervanto
