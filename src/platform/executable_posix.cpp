/*
 * Answers questions about program files and PATH through POSIX calls and the shared file and
 * process helpers. Failures come back as results carrying the system's error text, except in
 * sameFile, where they mean "not the same".
 */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/executable.h"
#include "platform/files.h"
#include "platform/path_clean.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace mervanto {

Result<std::string> currentExecutable() {
  auto path = executablePath();
  if (!path) return fail(path.error());
  char resolved[PATH_MAX];
  if (!::realpath(path->c_str(), resolved)) {
    return fail("couldn't resolve {}: {}", *path, std::strerror(errno));
  }
  return std::string(resolved);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // stat follows symbolic links, so a link and its target count as one file.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<bool> removeExecutable(const std::string& path) {
  // A running program keeps its open copy of a deleted file, so deleting is
  // always enough here.
  auto info = lstatFile(path);
  if (!info) return fail(info.error());
  // Nothing at that path is an answer, not an error.
  if (!*info) return false;
  if (auto removed = removeFile(path); !removed) return fail(removed.error());
  return true;
}

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path, '/');
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    return fail("couldn't find the current folder: {}", std::strerror(errno));
  }
  // From "/home/u", "../bin/x" becomes "/home/u/../bin/x" before cleaning.
  return cleanPath(std::string(cwd) + "/" + path, '/');
}

std::vector<std::string> processPathEntries() {
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, which is treated as an empty list.
  return splitPathList(path ? path : "", ':');
}

Result<std::string> findCommand(const std::string& name) { return findProgram(name); }

}  // namespace mervanto
