#include <windows.h>

#include <optional>

#include "platform/executable.h"
#include "platform/path_text.h"
#include "platform/text_win32.h"

namespace mervanto {
namespace {

// A text from a call that reports the length it needs when the buffer is too
// small (the length with the closing NUL) and the length written otherwise.
template <class Call>
std::optional<std::wstring> grow(Call call) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = call(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(static_cast<std::size_t>(n) + 1);
  }
}

std::optional<std::wstring> environmentVariable(const wchar_t* name) {
  return grow([&](wchar_t* b, DWORD n) { return ::GetEnvironmentVariableW(name, b, n); });
}

// Set, even to an empty text.
bool variableExists(const wchar_t* name) {
  ::SetLastError(ERROR_SUCCESS);
  return ::GetEnvironmentVariableW(name, nullptr, 0) != 0 ||
         ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Opens a file or folder only to ask about it; whatever else has it open
// (a running program included) is not in the way.
HANDLE openForQuery(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Unexpected windowsError(std::string_view op, std::string_view path, DWORD code) {
  return fail("{} {}: {}", op, path, systemErrorText(code));
}

bool isFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string joinWindows(const std::string& dir, const std::string& name) {
  if (dir.ends_with('\\') || dir.ends_with('/')) return dir + name;
  return dir + "\\" + name;
}

// The file a search finds in one folder: the name as it is when it has an
// extension, else the name with each extension of PATHEXT in turn.
std::optional<std::string> findIn(const std::string& dir, const std::string& name) {
  const std::string base = joinWindows(dir, name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) return isFile(base) ? std::optional(base) : std::nullopt;
  std::string exts = ".COM;.EXE;.BAT;.CMD";
  if (auto pathext = environmentVariable(L"PATHEXT"); pathext && !pathext->empty()) {
    exts = fromWide(*pathext);
  }
  for (const std::string& ext : splitPathList(exts, ';')) {
    if (isFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> currentExecutable() {
  auto module = grow([](wchar_t* b, DWORD n) { return ::GetModuleFileNameW(nullptr, b, n); });
  if (!module)
    return fail("couldn't find the running program: {}", systemErrorText(::GetLastError()));
  Handle file{openForQuery(*module)};
  if (file.h == INVALID_HANDLE_VALUE)
    return windowsError("open", fromWide(*module), ::GetLastError());
  auto final = grow([&](wchar_t* b, DWORD n) {
    return ::GetFinalPathNameByHandleW(file.h, b, n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  if (!final) return windowsError("resolve", fromWide(*module), ::GetLastError());
  // The system answers with the long-path forms \\?\C:\... and \\?\UNC\server\share\....
  std::wstring path = *final;
  if (path.starts_with(LR"(\\?\UNC\)")) {
    path = LR"(\\)" + path.substr(8);
  } else if (path.starts_with(LR"(\\?\)")) {
    path = path.substr(4);
  }
  return fromWide(path);
}

bool sameFile(const std::string& a, const std::string& b) {
  Handle ha{openForQuery(widePath(a))};
  Handle hb{openForQuery(widePath(b))};
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  if (ha.h == INVALID_HANDLE_VALUE || hb.h == INVALID_HANDLE_VALUE ||
      !::GetFileInformationByHandle(ha.h, &ia) || !::GetFileInformationByHandle(hb.h, &ib)) {
    return false;
  }
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

Result<bool> removeExecutable(const std::string& path) {
  const std::wstring wpath = widePath(path);
  if (::DeleteFileW(wpath.c_str())) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  // A running program cannot be deleted, but it can be moved out of the way;
  // nothing removes it from the temporary folder later.
  auto temp = grow([](wchar_t* b, DWORD n) { return ::GetTempPathW(n, b); });
  if (!temp) return windowsError("remove", path, err);
  const std::string moved = joinWindows(
      fromWide(*temp), "mervanto-removed-" + std::to_string(::GetCurrentProcessId()) + ".exe");
  if (!::MoveFileExW(wpath.c_str(), widePath(moved).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail("rename {} {}: {}", path, moved, systemErrorText(::GetLastError()));
  }
  return true;
}

Result<std::string> absolutePath(const std::string& path) {
  const std::wstring wpath = toWide(path);
  auto full =
      grow([&](wchar_t* b, DWORD n) { return ::GetFullPathNameW(wpath.c_str(), n, b, nullptr); });
  if (!full) return windowsError("make absolute", path, ::GetLastError());
  return cleanWindowsPath(fromWide(*full));
}

std::vector<std::string> processPathEntries() {
  auto path = environmentVariable(L"PATH");
  return splitWindowsPathList(path ? fromWide(*path) : "");
}

Result<std::string> findCommand(const std::string& name) {
  // Windows has always looked in the current folder first; a program found
  // there only by that habit is refused, so that whatever folder a console is
  // in cannot choose what runs.
  std::optional<std::string> here;
  if (!variableExists(L"NoDefaultCurrentDirectoryInExePath")) here = findIn(".", name);
  for (const std::string& dir : processPathEntries()) {
    if (auto found = findIn(dir, name)) {
      if (here && !sameFile(*here, *found)) break;
      return *found;
    }
  }
  if (here) return fail("{}: only a copy in the current folder, which is not used", name);
  return Unexpected(Error(name + ": not found on PATH", ErrorKind::notFound));
}

}  // namespace mervanto
