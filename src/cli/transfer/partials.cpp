/*
 * Tells partial files by name alone and sweeps one folder, not its subfolders, handing each match
 * to removeIfUnused, which decides whether it goes.
 */
#include "cli/transfer/partials.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace mervanto {

bool isPartialName(std::string_view name) {
  constexpr std::string_view kPrefix = ".mervanto-", kSuffix = ".partial";
  // At least 19 bytes, 10 of prefix and 8 of suffix, so the digits are never empty and the
  // subtraction below cannot wrap.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void removeStalePartials(const std::string& dir) {
  std::error_code ec;
  // Through u8string the bytes are taken as UTF-8 on Windows too; a missing folder sets ec, and
  // the loop never starts.
  std::filesystem::directory_iterator it(std::filesystem::path(std::u8string(dir.begin(), dir.end())),
                                         ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::u8string name = it->path().filename().u8string();
    std::string text(name.begin(), name.end());
    if (!isPartialName(text)) continue;
    (void)removeIfUnused(joinPath(dir, text));
  }
}

}  // namespace mervanto
