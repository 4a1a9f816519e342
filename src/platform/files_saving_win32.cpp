// Saving next to other programs' files on Windows (files_posix.cpp has the
// POSIX side): a move that never replaces, the free space of a folder, and
// the removal of files no process holds open. A file another process is writing needs no mark of its own
// here: temporary files are opened without FILE_SHARE_DELETE, so removing
// one that is open fails with a sharing violation.
#include <windows.h>

#include "platform/files.h"
#include "platform/text_win32.h"

namespace mervanto {

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), 0)) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return fail("rename {} {}: {}", from, to, systemErrorText(code));
}

Result<int64_t> freeSpace(const std::string& dir) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(widePath(dir).c_str(), &available, nullptr, nullptr)) {
    return fail("GetDiskFreeSpaceEx {}: {}", dir, systemErrorText(::GetLastError()));
  }
  return static_cast<int64_t>(available.QuadPart);
}

Result<bool> removeIfUnused(const std::string& path) {
  if (::DeleteFileW(widePath(path).c_str())) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_NOT_FOUND ||
      code == ERROR_PATH_NOT_FOUND) {
    return false;
  }
  return fail("remove {}: {}", path, systemErrorText(code));
}

Result<> TempFile::markInUse() { return {}; }

void TempFile::releaseMark() {}

}  // namespace mervanto
