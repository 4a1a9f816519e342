#pragma once
// The user's own PATH: the list of folders that new terminals of this user
// search for programs, changed without administrator rights. On Windows it is
// the per-user environment in the registry (registry_path.h); on POSIX systems
// it is a marked line in the shell start-up files in the home folder.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto {

// Whether two paths name the same place by text alone, under this system's
// rules (see path_text.h).
bool samePath(std::string_view a, std::string_view b);

// Puts the absolute folder on the user PATH unless it is there already. Gives
// the message for the user, without a line feed. createdFolder tells that the
// install has just made the folder: on POSIX systems, where the folder
// (~/.local/bin) is shared with other programs, only such a folder is ever
// removed again.
Result<std::string> addToPath(const std::string& folder, bool createdFolder);

// Takes the absolute folder off the user PATH wherever it is listed, then
// removes the folder if it is empty (on POSIX systems, only when the install
// made it). Gives the message for the user, without a line feed; empty when
// the folder was not on the user PATH.
Result<std::string> removeFromPath(const std::string& folder);

// The messages both kinds of store give.
std::string addedToUserPathMessage(const std::string& folder);
std::string alreadyOnUserPathMessage(const std::string& folder);
std::string removedFromUserPathMessage(const std::string& folder);

}  // namespace mervanto
