#pragma once
// What installing a program needs of the system: the running program's own
// file, whether two paths are one file, removing a program file that may be
// running, and finding a program on this process's PATH.
#include <string>
#include <vector>

#include "core/error.h"

namespace mervanto {

// The running program's file with symbolic links resolved.
Result<std::string> currentExecutable();

// Whether both paths exist and name one file on disk (device and inode on
// POSIX, volume and file index on Windows), however they are written. A path
// that cannot be examined is never the same file.
bool sameFile(const std::string& a, const std::string& b);

// Removes an installed program file. Gives false when there was none. A
// program that is running cannot be deleted on Windows: it is moved into the
// temporary folder as "mervanto-removed-<process ID>.exe" instead, which
// counts as removed. POSIX systems delete it even while it runs.
Result<bool> removeExecutable(const std::string& path);

// The path made absolute against the current folder, then cleaned.
Result<std::string> absolutePath(const std::string& path);

// This process's PATH as folders, split by the system's rule (":" on POSIX;
// ";" outside double quotes on Windows, quotes removed), empty ones dropped.
std::vector<std::string> processPathEntries();

// The system's search for a program by file name on this process's PATH:
// the first folder that holds a program file of that name. POSIX never looks
// in the current folder; Windows looks there first unless the variable
// NoDefaultCurrentDirectoryInExePath exists, and a program found there makes
// the search fail unless PATH leads to that same file.
Result<std::string> findCommand(const std::string& name);

}  // namespace mervanto
