/*
 * Gives the install commands their Windows default folder, built from LOCALAPPDATA, and file name,
 * and shows paths unchanged.
 */
#include <windows.h>

#include "cli/commands/install.h"
#include "platform/text_win32.h"

namespace mervanto {

// Where per-user programs go on Windows, writable without administrator rights.
std::string defaultInstallDir() {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n =
      ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
  // When the buffer is too small, n is the size needed including the terminating null; on success
  // it leaves the null out.
  if (n >= value.size()) {
    value.resize(n);
    n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), n);
  }
  // Unset, empty, or grown between the two calls: no folder.
  if (n == 0 || n >= value.size()) return "";
  value.resize(n);
  return fromWide(value) + R"(\Programs\Mervanto)";
}

std::string installedFileName() { return "mervanto.exe"; }

std::string displayPath(const std::string& path) { return path; }

}  // namespace mervanto
