#pragma once
// The lexical path rules of both kinds of system: cleaning, comparing, and
// splitting a PATH value into folders. They touch no disk, so each system's
// rules can be checked on the other; the _posix and _win32 files pick theirs.
#include <string>
#include <string_view>
#include <vector>

namespace mervanto {

// A Windows path tidied by text alone: "/" becomes "\", a volume ("C:" or
// "\\server\share") is kept as it is, and the rest is cleaned as cleanPath
// does (repeated separators, "." and ".." elements and a trailing separator go).
std::string cleanWindowsPath(std::string_view path);

// Same path on POSIX: cleaned, then compared exactly (names are case-sensitive).
bool posixSamePath(std::string_view a, std::string_view b);

// Same path on Windows: cleaned, then compared without regard to letter case.
bool windowsSamePath(std::string_view a, std::string_view b);

// A list of folders split at every separator (":" for a POSIX PATH, ";" for
// the value Windows stores), empty entries dropped.
std::vector<std::string> splitPathList(std::string_view value, char separator);

// A Windows PATH value as folders: split at each ";" outside double quotes,
// then every double quote removed; empty entries dropped.
std::vector<std::string> splitWindowsPathList(std::string_view value);

}  // namespace mervanto
