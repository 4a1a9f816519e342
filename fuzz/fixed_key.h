#pragma once
// The one public key a fuzz target verifies against, read once from the
// armored text a corpus script wrote beside the seeds.
#include <stdexcept>

#include "openpgp/key_reader.h"

// Each target program has one such key, so the first call's text is the one kept.
inline const mervanto::openpgp::Key& readFixedKey(const char* armored) {
  static const mervanto::openpgp::Key key = [armored] {
    auto keys = mervanto::openpgp::readArmoredKeys(armored);
    if (!keys || keys->size() != 1) throw std::runtime_error("the fuzz key does not read");
    return (*keys)[0];
  }();
  return key;
}
