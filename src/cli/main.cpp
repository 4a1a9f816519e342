// Placeholder entry; the dispatch lands with the foundation work.
#include <cstdio>

#include "core/version.h"

int main() {
  std::printf("mervanto %s\n", mervanto::kVersion);
  return 0;
}
