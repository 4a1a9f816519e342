/*
 * Splits the path into views of its elements, keeps a stack of those that count and joins them
 * again with sep.
 */
#include "platform/path_clean.h"

#include <vector>

namespace mervanto {

std::string cleanPath(std::string_view path, char sep) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(sep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to remove stays in a relative path: "a/../../b" becomes "../b", while
      // "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace mervanto
