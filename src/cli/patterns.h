#pragma once
// The regular expressions the program matches outside input against, compiled
// once for the whole run.
#include <re2/re2.h>

namespace mervanto {

struct Patterns {
  RE2 challengeID;  // 32 lower-case hex characters
  RE2 nonce;        // 64 lower-case hex characters
  RE2 fileID;       // 22 letters and digits
  RE2 fingerprint;  // a normalized fingerprint: 40 or 64 upper-case hex
  RE2 transition;   // a whole key transition statement; captures email, old, new, date
};

const Patterns& patterns();

}  // namespace mervanto
