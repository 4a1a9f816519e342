// Windows writes no dump of a crashed console program unless its user set
// up Windows Error Reporting's local dumps for it; there is nothing for the
// program to turn off.
#include "platform/core_dumps.h"

namespace mervanto {

NoCoreDumps::NoCoreDumps() {}
NoCoreDumps::~NoCoreDumps() {}

bool coreDumpsAllowed() { return false; }

}  // namespace mervanto
