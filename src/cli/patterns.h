#pragma once
// The shapes of identifiers the server hands out, checked before any of them
// goes into a signed text or a path.
#include <string_view>

namespace mervanto {

bool isChallengeID(std::string_view s);  // 32 lower-case hex characters
bool isNonce(std::string_view s);        // 64 lower-case hex characters
bool isFileID(std::string_view s);       // 22 ASCII letters and digits

}  // namespace mervanto
