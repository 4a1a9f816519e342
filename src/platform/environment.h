#pragma once
// The process's environment variables as UTF-8 text, like every other text in
// the program. (On Windows the C runtime's getenv gives them in the ANSI code
// page, which garbles a folder or an address with other characters; there
// they are read as the system keeps them, in UTF-16.)
#include <optional>
#include <string>

namespace mervanto {

// The variable's value, which may be empty; nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

}  // namespace mervanto
