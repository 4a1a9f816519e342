#include <windows.h>

#include "platform/environment.h"
#include "platform/text_win32.h"

namespace mervanto {

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring wideName = toWide(name);
  std::wstring value;
  for (;;) {
    // The first answer is the length needed with the closing NUL, or 0 for
    // an empty value and for none: only the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                        static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return fromWide(value);
    }
    value.resize(n);  // it may grow again between the calls
  }
}

}  // namespace mervanto
