#include <windows.h>
// io.h and fcntl.h for the C runtime's descriptors.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <ext/stdio_filebuf.h>

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/files_system.h"
#include "platform/path_clean.h"
#include "platform/text_win32.h"

namespace mervanto {
namespace {

Unexpected pathError(std::string_view op, std::string_view path, DWORD code) {
  return fail("{} {}: {}", op, path, systemErrorText(code));
}

// A missing last element and a missing parent folder have separate codes here; both mean that
// nothing is there.
bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Windows has only the read-only attribute: a mode without the owner's write
// bit sets it, any other clears it.
DWORD withMode(DWORD attributes, uint32_t mode) {
  // 0600 has the 0200 bit and clears read-only, 0400 sets it; the other attributes, such as
  // hidden, pass through unchanged.
  if (mode & 0200) return attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  return attributes | FILE_ATTRIBUTE_READONLY;
}

int sysWrite(intptr_t h, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(asHandle(h), data, chunk, &written, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
    data += written;
    size -= written;
  }
  return 0;
}
int sysChmod(intptr_t h, uint32_t mode) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(asHandle(h), FileBasicInfo, &info, sizeof info)) {
    return static_cast<int>(::GetLastError());
  }
  info.FileAttributes = withMode(info.FileAttributes, mode);
  if (!::SetFileInformationByHandle(asHandle(h), FileBasicInfo, &info, sizeof info)) {
    return static_cast<int>(::GetLastError());
  }
  return 0;
}
int sysClose(intptr_t h) {
  return ::CloseHandle(asHandle(h)) ? 0 : static_cast<int>(::GetLastError());
}
int sysRename(const char* from, const char* to) {
  if (::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return 0;
  return static_cast<int>(::GetLastError());
}

// Windows has only the read-only attribute for permissions; a folder can
// always be entered.
void fillModeAndSize(FileInfo& info, DWORD attributes, DWORD sizeHigh, DWORD sizeLow) {
  // Needs info.type to be set already: a writable folder gets 0666 | 0111 = 0777, a read-only one
  // 0555.
  info.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (info.type == FileType::directory) info.mode |= 0111;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined: high 1 and low 5 give
  // 4294967301.
  info.size = (static_cast<int64_t>(sizeHigh) << 32) | sizeLow;
  info.ownedByOther = false;
}

}  // namespace

FileCalls& fileCalls() {
  static FileCalls calls{sysWrite, sysChmod, sysClose, sysRename};
  return calls;
}

Result<std::optional<FileInfo>> lstatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = ::GetLastError();
    if (notFound(code)) return std::optional<FileInfo>{};
    return pathError("GetFileAttributesEx", path, code);
  }
  FileInfo info{};
  // Links and junctions are both reparse points; neither is followed.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.type = FileType::symlink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::directory;
  } else {
    info.type = FileType::regular;
  }
  fillModeAndSize(info, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
  return std::optional<FileInfo>{info};
}

Result<FileInfo> statFile(const std::string& path) {
  // Opening follows links; backup semantics lets a folder be opened too.
  HANDLE h = ::CreateFileW(widePath(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("stat", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION data{};
  BOOL ok = ::GetFileInformationByHandle(h, &data);
  DWORD code = ::GetLastError();
  DWORD kind = ::GetFileType(h);
  // The change time moves with attribute changes too; without it the last
  // write time alone stands for both.
  FILE_BASIC_INFO basic{};
  bool haveBasic = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  ::CloseHandle(h);
  if (!ok) return pathError("stat", path, code);
  FileInfo info{};
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::directory;
  } else if (kind == FILE_TYPE_DISK) {
    info.type = FileType::regular;
  } else {
    info.type = FileType::other;
  }
  fillModeAndSize(info, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
  auto ticks = [](DWORD high, DWORD low) {  // 100 ns units
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low) * 100;
  };
  info.stamp = FileStamp{data.dwVolumeSerialNumber,
                         (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow,
                         ticks(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime),
                         haveBasic ? basic.ChangeTime.QuadPart * 100 : 0};
  return info;
}

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (notFound(code)) return std::optional<std::string>{};
    return pathError("open", path, code);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = ::GetLastError();
      ::CloseHandle(h);
      return pathError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  ::CloseHandle(h);
  return std::optional<std::string>{std::move(data)};
}

Result<> makeDirs(const std::string& dir, uint32_t mode) {
  DWORD attrs = ::GetFileAttributesW(widePath(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return pathError("mkdir", dir, ERROR_DIRECTORY);
  }
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  size_t end = dir.size();
  while (end > 0 && isSep(dir[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !isSep(dir[cut - 1])) --cut;
  // Stop at a volume root such as "C:\".
  if (cut > 1 && !(cut == 3 && dir[1] == ':')) {
    if (auto r = makeDirs(dir.substr(0, cut - 1), mode); !r) return r;
  }
  if (!::CreateDirectoryW(widePath(dir).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    DWORD now = ::GetFileAttributesW(widePath(dir).c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return pathError("mkdir", dir, code);
  }
  return {};
}

Result<> changeMode(const std::string& path, uint32_t mode) {
  std::wstring wide = widePath(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      !::SetFileAttributesW(wide.c_str(), withMode(attrs, mode))) {
    return pathError("chmod", path, ::GetLastError());
  }
  return {};
}

Result<> renameFile(const std::string& from, const std::string& to) {
  if (int code = fileCalls().rename(from.c_str(), to.c_str()); code != 0) {
    return fail("rename {} {}: {}", from, to, systemErrorText(static_cast<DWORD>(code)));
  }
  return {};
}

Result<> removeFile(const std::string& path) {
  std::wstring wide = widePath(path);
  if (::DeleteFileW(wide.c_str())) return {};
  DWORD code = ::GetLastError();
  if (::RemoveDirectoryW(wide.c_str())) return {};
  return pathError("remove", path, code);
}

std::filesystem::path streamPath(const std::string& path) { return widePath(path); }

Result<std::unique_ptr<std::streambuf>> openForReading(const std::string& path,
                                                       size_t bufferBytes) {
  // The C runtime's own opening would not let the file be deleted meanwhile.
  HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd == -1) {
    ::CloseHandle(h);
    return pathError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  // The buffer owns the descriptor, and with it the handle. A size of one
  // is the library's unbuffered reading.
  return std::unique_ptr<std::streambuf>(std::make_unique<__gnu_cxx::stdio_filebuf<char>>(
      fd, std::ios::in | std::ios::binary, std::max<size_t>(bufferBytes, 1)));
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!a.empty() && !b.empty()) joined += '\\';
  joined += b;
  if (joined.empty()) return "";
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }
  return cleanPath(joined, '\\');
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileName: {}", systemErrorText(::GetLastError()));
    // A result as long as the buffer means the path was cut off, so the buffer doubles, 260 to 520
    // and so on, until n is smaller.
    if (n < buf.size()) {
      buf.resize(n);
      return fromWide(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> userConfigDir() {
  // The size query counts the terminating zero, the second call does not: a value of 10 characters
  // gives 11, then 10. A defined but empty value gives 1, then 0, and is refused below.
  DWORD n = ::GetEnvironmentVariableW(L"AppData", nullptr, 0);
  if (n == 0) return fail("%AppData% is not defined");
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(L"AppData", value.data(), n);
  value.resize(n);
  if (value.empty()) return fail("%AppData% is not defined");
  return fromWide(value);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // "C:\Temp\" loses its last separator, while "C:\" has three characters and keeps it, since "C:"
  // would mean the current folder of that drive.
  std::wstring dir(buf, n);
  while (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return fromWide(dir);
}

namespace files_system {

// The last one is what joins a folder and a name.
const std::string_view kSeparators = "/\\";

Result<std::optional<intptr_t>> createNew(const std::string& path) {
  // Others may read the file while it is being written: a download is read
  // back by the decryption as it arrives (the POSIX build has no such locks).
  HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<intptr_t>(h);
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::nullopt;
  return pathError("open", path, code);
}

}  // namespace files_system

TempFile::~TempFile() {
  // An interrupt's removal would close and remove the same file: it is
  // taken off first, and cannot run meanwhile.
  auto hold = holdInterrupts();
  removal_.release();
  if (handle_ != -1) fileCalls().close(handle_);
  if (!path_.empty()) ::DeleteFileW(widePath(path_).c_str());
}

Result<> TempFile::write(std::string_view data) {
  if (handle_ == -1) return pathError("write", path_, ERROR_INVALID_HANDLE);
  if (int code = fileCalls().write(handle_, data.data(), data.size()); code != 0) {
    return pathError("write", path_, static_cast<DWORD>(code));
  }
  return {};
}

Result<> TempFile::chmod(uint32_t mode) {
  if (handle_ == -1) return pathError("chmod", path_, ERROR_INVALID_HANDLE);
  if (int code = fileCalls().chmod(handle_, mode); code != 0) {
    return pathError("chmod", path_, static_cast<DWORD>(code));
  }
  return {};
}

Result<> TempFile::close() {
  // An interrupt's removal closes the handle too: never both at once.
  auto hold = holdInterrupts();
  if (handle_ == -1) return pathError("close", path_, ERROR_INVALID_HANDLE);
  int code = fileCalls().close(handle_);
  handle_ = -1;
  if (code != 0) return pathError("close", path_, static_cast<DWORD>(code));
  return {};
}

}  // namespace mervanto
