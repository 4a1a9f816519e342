/*
 * Each check is one fixed length plus one character class, both left to core/shape.
 */
#include "cli/patterns.h"

#include "core/shape.h"

namespace mervanto {

bool isChallengeID(std::string_view s) { return isLowerHex(s, 32); }
bool isNonce(std::string_view s) { return isLowerHex(s, 64); }
bool isFileID(std::string_view s) { return isAlphanumeric(s, 22); }

}  // namespace mervanto
