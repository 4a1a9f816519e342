#pragma once
// The user PATH as Windows keeps it: the value "Path" under the registry key
// HKEY_CURRENT_USER\Environment, which a user may change without
// administrator rights. The rules of reading, matching and rewriting it live
// here, apart from the registry calls, so that they can be checked on any
// system against a registry kept in memory; user_path_win32.cpp gives them the
// real registry.
//
// The value is read as stored (references such as %LOCALAPPDATA% are expanded
// only to compare an entry with a folder), split at every ";" with empty
// entries dropped, and always written back as REG_EXPAND_SZ so that the
// references other entries hold keep working.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mervanto {

enum class RegistryValueType { string, expandableString, other };

struct RegistryValue {
  RegistryValueType type = RegistryValueType::string;
  std::string text;  // UTF-8, up to the first NUL
};

// HKEY_CURRENT_USER\Environment, open to query and to set values; closed when
// destroyed.
class EnvironmentKey {
 public:
  virtual ~EnvironmentKey() = default;
  // The value "Path" as stored, or nothing when there is no such value.
  virtual Result<std::optional<RegistryValue>> readPath() = 0;
  // Stores the value "Path" as REG_EXPAND_SZ.
  virtual Result<> writePath(const std::string& text) = 0;
};

// What the rules need of the system around the registry.
class UserEnvironment {
 public:
  virtual ~UserEnvironment() = default;
  // Opens the key (it is never created).
  virtual Result<std::unique_ptr<EnvironmentKey>> openKey() = 0;
  // The text with its environment references expanded, or nothing when the
  // system cannot expand it.
  virtual std::optional<std::string> expand(const std::string& text) = 0;
  // Tells running programs that the environment changed; the outcome is not
  // reported.
  virtual void broadcastEnvironmentChange() = 0;
  // Removes the folder if it is empty; any failure is ignored.
  virtual void removeEmptyFolder(const std::string& folder) = 0;
};

// The real registry, environment and broadcast (Windows builds only).
std::unique_ptr<UserEnvironment> windowsUserEnvironment();

// The open key and the entries of the user PATH; a missing value has none.
Result<std::pair<std::unique_ptr<EnvironmentKey>, std::vector<std::string>>> userPathEntries(
    UserEnvironment& env);

// Whether a stored entry names the folder: the entry with its references
// expanded (as stored when that fails) and the folder are the same Windows
// path. The folder is never expanded.
bool pathEntryIs(UserEnvironment& env, const std::string& entry, const std::string& folder);

// Appends the folder unless an entry already names it. Gives the message for
// the user (without a line feed).
Result<std::string> addToPath(UserEnvironment& env, const std::string& folder);

// Drops every entry that names the folder, then removes the folder if it is
// empty. Gives the message for the user, empty when no entry named it.
Result<std::string> removeFromPath(UserEnvironment& env, const std::string& folder);

}  // namespace mervanto
