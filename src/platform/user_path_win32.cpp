// The real registry and broadcast behind the user PATH rules of
// registry_path.cpp.
#include <windows.h>

#include "platform/path_text.h"
#include "platform/registry_path.h"
#include "platform/text_win32.h"
#include "platform/user_path.h"

namespace mervanto {
namespace {

constexpr const char* kKeyName = R"(HKEY_CURRENT_USER\Environment)";

Unexpected registryError(std::string_view op, LSTATUS status) {
  return fail("{} {}: {}", op, kKeyName, systemErrorText(static_cast<unsigned long>(status)));
}

class RegistryKey : public EnvironmentKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() override { ::RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  Result<std::optional<RegistryValue>> readPath() override {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(key_, L"Path", nullptr, &type, nullptr, &size);
    std::wstring data;
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
      // Two spare characters, so that a value stored without its closing NUL
      // still ends in one.
      data.assign(size / sizeof(wchar_t) + 2, L'\0');
      DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      status = ::RegQueryValueExW(key_, L"Path", nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &got);
      if (status == ERROR_SUCCESS) break;
      size = got;  // the value grew between the calls
    }
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) return registryError("read Path in", status);
    RegistryValue value;
    if (type == REG_SZ) {
      value.type = RegistryValueType::string;
    } else if (type == REG_EXPAND_SZ) {
      value.type = RegistryValueType::expandableString;
    } else {
      value.type = RegistryValueType::other;
      return value;
    }
    value.text = fromWide(std::wstring_view(data.c_str()));  // up to the first NUL
    return value;
  }

  Result<> writePath(const std::string& text) override {
    const std::wstring wide = toWide(text);
    const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    LSTATUS status = ::RegSetValueExW(key_, L"Path", 0, REG_EXPAND_SZ,
                                      reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
    if (status != ERROR_SUCCESS) return registryError("write Path in", status);
    return {};
  }

 private:
  HKEY key_;
};

class WindowsUserEnvironment : public UserEnvironment {
 public:
  Result<std::unique_ptr<EnvironmentKey>> openKey() override {
    HKEY key = nullptr;
    // Opened, never created: a user without the key has a broken profile,
    // and making one here would hide that.
    LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) return registryError("open", status);
    return std::make_unique<RegistryKey>(key);
  }

  std::optional<std::string> expand(const std::string& text) override {
    const std::wstring wide = toWide(text);
    DWORD need = ::ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    while (need != 0) {
      std::wstring out(need, L'\0');
      DWORD got = ::ExpandEnvironmentStringsW(wide.c_str(), out.data(), need);
      if (got == 0) break;
      if (got <= need) {
        out.resize(got - 1);  // the count includes the closing NUL
        return fromWide(out);
      }
      need = got;
    }
    return std::nullopt;
  }

  void broadcastEnvironmentChange() override {
    // user32.dll comes from the system folder only, never from a folder a
    // planted copy could sit in, and is looked up afresh on each call.
    HMODULE user32 = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32) return;
    using SendMessageTimeoutFn =
        LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
    auto send = reinterpret_cast<SendMessageTimeoutFn>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SendMessageTimeoutW")));
    if (send) {
      static const wchar_t kEnvironment[] = L"Environment";
      DWORD_PTR result = 0;
      // Windows that hang are skipped, and no window holds the caller for
      // more than five seconds; whether anyone listened is not reported.
      send(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kEnvironment),
           SMTO_ABORTIFHUNG, 5000, &result);
    }
    ::FreeLibrary(user32);
  }

  void removeEmptyFolder(const std::string& folder) override {
    ::RemoveDirectoryW(widePath(folder).c_str());
  }
};

}  // namespace

std::unique_ptr<UserEnvironment> windowsUserEnvironment() {
  return std::make_unique<WindowsUserEnvironment>();
}

bool samePath(std::string_view a, std::string_view b) { return windowsSamePath(a, b); }

// The install folder on Windows is Mervanto's own (never shared with other
// programs), so removal deletes it when empty whoever made it.
Result<std::string> addToPath(const std::string& folder, bool /*createdFolder*/) {
  WindowsUserEnvironment env;
  return addToPath(env, folder);
}

Result<std::string> removeFromPath(const std::string& folder) {
  WindowsUserEnvironment env;
  return removeFromPath(env, folder);
}

}  // namespace mervanto
