#pragma once
// Names for what get receives: the file ID from what the user pasted, and a
// safe, unused file name from the name the sender put in the payload, which
// the sender controls and so must never pick a folder or overwrite a file.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto {

// The 22-character file ID from a bare ID or a link (".../f/ID", a trailing
// slash and surrounding blanks allowed); a usage error otherwise.
Result<std::string> fileIDFromArg(std::string_view arg);

// One plain file name: the last element only, no control characters, slashes
// or colons, no leading dots, at most 200 bytes; "mervanto-download" when
// nothing usable is left.
std::string safeFilename(std::string_view name);

// path itself when nothing is there, else "stem (2).ext", "stem (3).ext", ...
// the first free one. Fails only when no free name turns up at all.
Result<std::string> uniquePath(const std::string& path);

}  // namespace mervanto
