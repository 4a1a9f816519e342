// Saving next to other programs' files: a rename that never replaces, the
// free space of a folder, and the in-use mark that tells a file another
// process is still writing from one that a killed process left behind.
//
// The mark is an exclusive flock on a second descriptor of the file's own
// open file description (a dup), so it outlives the closing of the file
// itself and lasts until the file is renamed or removed; a process that
// dies, however it dies, lets go of it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/files.h"

namespace mervanto {
namespace {

std::string errnoText(int err) {
  std::string text = strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Unexpected pathError(std::string_view op, std::string_view path, int err) {
  return fail("{} {}: {}", op, path, errnoText(err));
}

}  // namespace

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // Filesystems without the flag (NFS, some FUSE ones) still refuse a link
  // to a taken name; the link and the removal of the old name are then two
  // steps, but the file is never missing under either name.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    return fail("rename {} {}: {}", from, to, errnoText(err));
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail("link {} {}: {}", from, to, errnoText(errno));
  }
  if (::unlink(from.c_str()) != 0) return pathError("remove", from, errno);
  return true;
}

Result<int64_t> freeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return pathError("statvfs", dir, errno);
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Result<bool> removeIfUnused(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return pathError("open", path, errno);
  }
  bool removed = false;
  int err = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) err = errno;
  } else {
    // Only the file that was locked: a new one under the same name is not.
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      if (::unlink(path.c_str()) == 0) {
        removed = true;
      } else if (errno != ENOENT) {
        err = errno;
      }
    }
  }
  ::close(fd);
  if (err != 0) return pathError("remove", path, err);
  return removed;
}

Result<> TempFile::markInUse() {
  if (handle_ < 0) return pathError("lock", path_, EBADF);
  int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return pathError("lock", path_, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return pathError("lock", path_, err);
  }
  releaseMark();
  mark_ = fd;
  return {};
}

void TempFile::releaseMark() {
  if (mark_ >= 0) ::close(static_cast<int>(mark_));
  mark_ = -1;
}

}  // namespace mervanto
