#pragma once
// What the shared file code needs from each system; defined in files_posix.cpp
// and files_win32.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto::files_system {

// The characters that separate folders in a path.
extern const std::string_view kSeparators;

// Creates the file only when nothing has that name, readable and writable by
// the owner only, and gives its open handle; nothing when the name is taken.
Result<std::optional<intptr_t>> createNew(const std::string& path);

}  // namespace mervanto::files_system
