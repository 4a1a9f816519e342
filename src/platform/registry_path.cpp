/*
 * Adding and removing share one course: open the key, read and split the value, compare each entry
 * with the folder, then write the joined list back through the same open key. When the list would
 * not change, nothing is written or broadcast. A failed read or write ends the call before the
 * broadcast.
 */
#include "platform/registry_path.h"

#include "platform/path_text.h"
#include "platform/user_path.h"

namespace mervanto {
namespace {

std::string joinEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ';';
    out += e;
  }
  return out;
}

}  // namespace

Result<std::pair<std::unique_ptr<EnvironmentKey>, std::vector<std::string>>> userPathEntries(
    UserEnvironment& env) {
  auto key = env.openKey();
  if (!key) return fail(key.error());
  auto value = (*key)->readPath();
  if (!value) return fail(value.error());
  std::vector<std::string> entries;
  // A missing value leaves the list empty, so adding C:\tools then writes just C:\tools.
  if (*value) {
    // Refused before any write, since writePath would replace the value with text.
    if ((*value)->type == RegistryValueType::other) {
      return fail("the user PATH in the registry is not a text value");
    }
    entries = splitPathList((*value)->text, ';');
  }
  return std::pair{std::move(*key), std::move(entries)};
}

bool pathEntryIs(UserEnvironment& env, const std::string& entry, const std::string& folder) {
  std::optional<std::string> expanded = env.expand(entry);
  return windowsSamePath(expanded ? *expanded : entry, folder);
}

Result<std::string> addToPath(UserEnvironment& env, const std::string& folder) {
  auto read = userPathEntries(env);
  if (!read) return fail(read.error());
  auto& [key, entries] = *read;
  for (const std::string& entry : entries) {
    if (pathEntryIs(env, entry, folder)) return alreadyOnUserPathMessage(folder);
  }
  entries.push_back(folder);
  if (auto written = key->writePath(joinEntries(entries)); !written) return fail(written.error());
  env.broadcastEnvironmentChange();
  return addedToUserPathMessage(folder);
}

Result<std::string> removeFromPath(UserEnvironment& env, const std::string& folder) {
  auto read = userPathEntries(env);
  if (!read) return fail(read.error());
  auto& [key, entries] = *read;
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (!pathEntryIs(env, entry, folder)) kept.push_back(entry);
  }
  // Equal counts mean no entry matched, so neither the value nor the folder is touched.
  if (kept.size() == entries.size()) return std::string();
  if (auto written = key->writePath(joinEntries(kept)); !written) return fail(written.error());
  env.broadcastEnvironmentChange();
  // Comes last, so a failed write leaves the folder that the PATH still names.
  env.removeEmptyFolder(folder);
  return removedFromUserPathMessage(folder);
}

}  // namespace mervanto
