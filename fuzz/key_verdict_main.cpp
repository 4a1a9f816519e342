// Reads armored keys on standard input and prints our reader's verdict: one
// fingerprint a line, or "error: ..." — the side of the differential check
// (differential.sh) that is ours.
#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <string>

#include "openpgp/fingerprint.h"
#include "openpgp/key_reader.h"

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto keys = mervanto::openpgp::readArmoredKeys(text);
  if (!keys) {
    fmt::print("error: {}\n", keys.error().message());
    return 1;
  }
  for (const auto& key : *keys) fmt::print("{}\n", mervanto::openpgp::fingerprintOf(key));
  return 0;
}
