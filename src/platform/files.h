#pragma once
// Files and folders: status without following links, whole-file reads,
// exclusive temporary files, permissions, rename over an existing file,
// removal and folder creation. Errors read like "open /path: permission denied".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/interrupt.h"

namespace mervanto {

enum class FileType { regular, directory, symlink, other };

// Which file a path names and which version of it: the device (volume) and
// the file's number on it, and the times of its last modification and last
// status change in nanoseconds (where the system keeps one; 0 elsewhere).
// Any write to a file moves at least one of the times, and a file put in its
// place has another number, so equal stamps and sizes mean the same bytes.
struct FileStamp {
  uint64_t device = 0, number = 0;
  int64_t modified = 0, changed = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileInfo {
  FileType type;
  uint32_t mode;  // permission bits
  int64_t size;
  bool ownedByOther;  // owned by a user other than this process's (never on Windows)
  FileStamp stamp;    // filled by statFile only
};

// Status of path itself (a link is reported as a link); nullopt when nothing
// is there.
Result<std::optional<FileInfo>> lstatFile(const std::string& path);

// Status of what path names, links followed; an error when nothing is there.
Result<FileInfo> statFile(const std::string& path);

// The whole content of a file; nullopt when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

// Creates dir and any missing parents with the given permissions; succeeds
// when dir already is a folder (also through a link).
Result<> makeDirs(const std::string& dir, uint32_t mode = 0700);

Result<> changeMode(const std::string& path, uint32_t mode);

// Moves from over to, replacing a file already there in one step.
Result<> renameFile(const std::string& from, const std::string& to);

Result<> removeFile(const std::string& path);

// Moves from to `to` only when nothing has that name, in one step: false,
// with nothing moved, when the name is taken. Never replaces a file.
Result<bool> renameNoReplace(const std::string& from, const std::string& to);

// Bytes this user may still write in the filesystem that holds dir.
Result<int64_t> freeSpace(const std::string& dir);

// Removes the file at path unless a process marks it in use
// (TempFile::markInUse): true when it went, false when it is in use or was
// not there. An empty file is left alone: a process marks its file before
// writing to it, so an empty one may be on its way to being marked.
Result<bool> removeIfUnused(const std::string& path);

// The path as the C++ file streams must be given it to open the file it
// names. Paths are UTF-8 text everywhere in the program; on Windows a narrow
// name would be read in the ANSI code page, so there it is the wide form
// (long paths included).
std::filesystem::path streamPath(const std::string& path);

// Opens the file for reading as a stream buffer with a buffer of
// bufferBytes (0: none, so nothing is read ahead of what is asked for). The
// file may be removed while it is open, on Windows too, where a file is
// otherwise held by those reading it: a temporary file being read back
// still goes when an interrupted run removes it.
Result<std::unique_ptr<std::streambuf>> openForReading(const std::string& path,
                                                       size_t bufferBytes = 64 * 1024);

// Joins two path pieces and tidies the result lexically ("a//b/../c" → "a/c").
std::string joinPath(std::string_view a, std::string_view b);

// The last element of a path ("report.pdf" of "a/b/report.pdf"), trailing
// separators ignored; "." for an empty path.
std::string baseName(std::string_view path);

// The path without trailing separators and "." elements, so that it ends in
// the element it really names: "a/link/" and "a/link/." become "a/link" (a
// look at those without following links would otherwise follow it). A root
// ("/", "C:\\") stays as it is.
std::string withoutTrailingDots(std::string_view path);

// The running program's path.
Result<std::string> executablePath();

// The per-user configuration folder of the platform ($HOME/.config, or the
// folder %AppData% names on Windows).
Result<std::string> userConfigDir();

// The folder for temporary files ($TMPDIR, else /tmp; on Windows the system's).
std::string tempDir();

// A new file created exclusively in dir, readable and writable by the owner
// only, named by pattern with its last "*" replaced by random decimal digits
// (or the digits appended when there is no "*"). The name is removed when the
// object goes away, so a temporary file never outlives the step that made it;
// after a successful rename there is nothing left to remove. An interrupted
// run removes it too.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, std::string_view pattern);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  Result<> write(std::string_view data);
  Result<> chmod(uint32_t mode);
  Result<> close();
  // Moves the closed file to target (replacing what is there); it is then no
  // longer temporary.
  Result<> renameTo(const std::string& target);
  // The same, but only when nothing has that name: false, with the file
  // still temporary, when the name is taken.
  Result<bool> publishAs(const std::string& target);
  // Tells other processes' removeIfUnused that this file is in use, until it
  // is renamed or removed (closing it does not end that).
  Result<> markInUse();

 private:
  TempFile(std::string path, intptr_t handle);
  void releaseMark();
  // What an interrupted run does: close the file and remove it.
  void removeNow();
  std::string path_;
  intptr_t handle_;  // file descriptor or HANDLE; -1 once closed
  intptr_t mark_ = -1;  // what holds the in-use mark, where the system needs one
  OnInterrupt removal_;
};

// Seam for tests: the system calls behind TempFile and renameFile, which a
// test may replace to make a step fail. Each returns 0 or the failing errno
// value.
struct FileCalls {
  int (*write)(intptr_t handle, const char* data, size_t size);
  int (*chmod)(intptr_t handle, uint32_t mode);
  int (*close)(intptr_t handle);
  int (*rename)(const char* from, const char* to);
};
FileCalls& fileCalls();

}  // namespace mervanto
