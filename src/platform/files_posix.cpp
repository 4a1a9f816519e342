#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/files_system.h"
#include "platform/path_clean.h"
#include "platform/rename_no_replace_posix.h"

namespace mervanto {
namespace {

// The system's text for an error number, starting in lower case the way
// errors are worded here ("no such file or directory").
std::string errnoText(int err) {
  std::string text = strerror(err);
  // A text that starts with two capitals is taken for an abbreviation and keeps its case; "No such
  // file" becomes "no such file".
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Unexpected pathError(std::string_view op, std::string_view path, int err) {
  return fail("{} {}: {}", op, path, errnoText(err));
}

int sysWrite(intptr_t fd, const char* data, size_t size) {
  // write may take only part of the data, so the rest is sent from where it stopped; a signal
  // before any byte went out (EINTR) just repeats the call.
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(fd), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}
int sysChmod(intptr_t fd, uint32_t mode) {
  return ::fchmod(static_cast<int>(fd), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}
int sysClose(intptr_t fd) { return ::close(static_cast<int>(fd)) == 0 ? 0 : errno; }
int sysRename(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

}  // namespace

FileCalls& fileCalls() {
  // One table for the whole process: an entry replaced through the reference stays replaced until
  // it is put back.
  static FileCalls calls{sysWrite, sysChmod, sysClose, sysRename};
  return calls;
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info{};
  if (S_ISLNK(st.st_mode)) {
    info.type = FileType::symlink;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::directory;
  } else if (S_ISREG(st.st_mode)) {
    info.type = FileType::regular;
  } else {
    info.type = FileType::other;
  }
  // Drops the file type bits and keeps set-user-ID, set-group-ID and sticky beside the rwx bits:
  // 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.size = st.st_size;
  info.ownedByOther = st.st_uid != ::geteuid();
  return info;
}

}  // namespace

Result<std::optional<FileInfo>> lstatFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileInfo>{};
    return pathError("lstat", path, errno);
  }
  return std::optional<FileInfo>{infoOf(st)};
}

Result<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  FileInfo info = infoOf(st);
  constexpr int64_t kNano = 1'000'000'000;
  info.stamp = FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         st.st_mtim.tv_sec * kNano + st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec * kNano + st.st_ctim.tv_nsec};
  return info;
}

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return pathError("open", path, errno);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(data)};
}

Result<> makeDirs(const std::string& dir, uint32_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Make the parent first (the text before the last run of separators).
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  // For "a/b//" end is 3 and cut becomes 2, so the parent is "a"; for "/a" cut is 1 and the
  // recursion stops at the root.
  size_t cut = end;
  while (cut > 0 && dir[cut - 1] != '/') --cut;
  if (cut > 1) {
    if (auto r = makeDirs(dir.substr(0, cut - 1), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Another process may have made the folder since the stat above, which counts as success;
    // otherwise mkdir's own error is reported, not one left by lstat.
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, err);
  }
  return {};
}

Result<> changeMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("chmod", path, errno);
  return {};
}

Result<> renameFile(const std::string& from, const std::string& to) {
  if (int err = fileCalls().rename(from.c_str(), to.c_str()); err != 0) {
    return fail("rename {} {}: {}", from, to, errnoText(err));
  }
  return {};
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // An empty folder is removed too; its error counts only when the name is
  // a folder.
  if (::rmdir(path.c_str()) == 0) return {};
  // For a file that could not be unlinked rmdir says ENOTDIR and unlink's error stands; for a
  // folder with content rmdir's ENOTEMPTY is the useful one.
  if (errno != ENOTDIR) err = errno;
  return pathError("remove", path, err);
}

Result<std::unique_ptr<std::streambuf>> openForReading(const std::string& path,
                                                       size_t bufferBytes) {
  auto buffer = std::make_unique<std::filebuf>();
  if (bufferBytes == 0) buffer->pubsetbuf(nullptr, 0);  // only before opening
  errno = 0;
  if (!buffer->open(streamPath(path), std::ios::in | std::ios::binary)) {
    return pathError("open", path, errno ? errno : EIO);
  }
  return std::unique_ptr<std::streambuf>(std::move(buffer));
}

std::filesystem::path streamPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // With an empty piece no separator is added: "" and "b" would otherwise join to "/b", a path
  // from the root.
  if (a.empty()) return cleanPath(b, '/');
  if (b.empty()) return cleanPath(a, '/');
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined, '/');
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
  // readlink writes no terminating zero, so the length it returned bounds the string.
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced while running is shown with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<std::string> userConfigDir() {
  const char* home = ::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

std::string tempDir() {
  const char* dir = ::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

namespace files_system {

const std::string_view kSeparators = "/";

Result<std::optional<intptr_t>> createNew(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // O_EXCL makes a taken name fail, even when it is a dangling link; nullopt lets the caller tell
  // that from other errors.
  if (errno == EEXIST) return std::nullopt;
  return pathError("open", path, errno);
}

}  // namespace files_system

TempFile::~TempFile() {
  // An interrupt's removal would close and remove the same file: it is
  // taken off first, and cannot run meanwhile.
  auto hold = holdInterrupts();
  removal_.release();
  if (handle_ >= 0) fileCalls().close(handle_);
  if (!path_.empty()) ::unlink(path_.c_str());
  releaseMark();
}

Result<> TempFile::write(std::string_view data) {
  if (handle_ < 0) return pathError("write", path_, EBADF);
  if (int err = fileCalls().write(handle_, data.data(), data.size()); err != 0) {
    return pathError("write", path_, err);
  }
  return {};
}

Result<> TempFile::chmod(uint32_t mode) {
  if (handle_ < 0) return pathError("chmod", path_, EBADF);
  if (int err = fileCalls().chmod(handle_, mode); err != 0) return pathError("chmod", path_, err);
  return {};
}

Result<> TempFile::close() {
  // An interrupt's removal closes the handle too: never both at once.
  auto hold = holdInterrupts();
  if (handle_ < 0) return pathError("close", path_, EBADF);
  int err = fileCalls().close(handle_);
  handle_ = -1;
  if (err != 0) return pathError("close", path_, err);
  return {};
}

// Saving next to other programs' files: a rename that never replaces, the
// free space of a folder, and the in-use mark that tells a file another
// process is still writing from one that a killed process left behind. The
// mark is an exclusive flock on a second descriptor of the file's own open
// file description (a dup), so it outlives the closing of the file itself
// and lasts until the file is renamed or removed; a process that dies,
// however it dies, lets go of it.

namespace {

int sysRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}
int sysLink(const char* from, const char* to) { return ::link(from, to) == 0 ? 0 : errno; }

// What a filesystem answers for a call it does not have.
bool unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM;
}

}  // namespace

NoReplaceCalls& noReplaceCalls() {
  static NoReplaceCalls calls{sysRenameNoReplace, sysLink};
  return calls;
}

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  int err = noReplaceCalls().renameNoReplace(from.c_str(), to.c_str());
  if (err == 0) return true;
  if (err == EEXIST) return false;
  if (err == EPERM || !unsupported(err)) return fail("rename {} {}: {}", from, to, errnoText(err));
  // Filesystems without the flag (NFS, some FUSE ones) still refuse a link
  // to a taken name; the link and the removal of the old name are then two
  // steps, but the file is never missing under either name.
  err = noReplaceCalls().link(from.c_str(), to.c_str());
  if (err == EEXIST) return false;
  if (err == 0) {
    if (::unlink(from.c_str()) != 0) return pathError("remove", from, errno);
    return true;
  }
  if (!unsupported(err)) return fail("link {} {}: {}", from, to, errnoText(err));
  // Nor any hard links (FAT, cloud-drive and other FUSE mounts): a look,
  // then a plain rename. Another process could take the name in between,
  // but failing here would lose the file instead.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return pathError("lstat", to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail("rename {} {}: {}", from, to, errnoText(errno));
  }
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
  // A file with nothing in it is left, unlocked: it may be one whose maker
  // has just created it and not yet marked it (the mark comes before the
  // first byte). Taking it then would lose that run's file, and even holding
  // the lock a moment would make its mark fail. Left empty, it holds nothing.
  struct stat first {};
  if (::fstat(fd, &first) == 0 && first.st_size == 0) {
    ::close(fd);
    return false;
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
