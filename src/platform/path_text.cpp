/*
 * Compares and splits path text without asking the system, so links and the current folder play no
 * part. Two paths are the same when their cleaned forms match, on Windows through equalFold. The
 * Windows cleaning sets the volume apart and leaves the rest to cleanPath.
 */
#include "platform/path_text.h"

#include "core/case_fold.h"
#include "platform/path_clean.h"

namespace mervanto {
namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of a Windows path's volume: "C:" or "\\server\share".
std::size_t windowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]) &&
      !isWindowsSeparator(p[2]) && p[2] != '.') {
    // \\server\share: two names after the double separator.
    std::size_t n = 2;
    while (n < p.size() && !isWindowsSeparator(p[n])) ++n;
    if (n >= p.size()) return p.size();
    ++n;
    // A server name followed by nothing or by a second separator ("\\server\") is no volume; the
    // path is then cleaned as an ordinary rooted one.
    if (n >= p.size() || isWindowsSeparator(p[n])) return 0;
    while (n < p.size() && !isWindowsSeparator(p[n])) ++n;
    return n;
  }
  return 0;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const std::size_t volLen = windowsVolumeLength(p);
  // Kept apart so that ".." cannot remove the volume: "//srv/share/../x" becomes "\\srv\share\x".
  std::string rest = p.substr(volLen);
  // A UNC volume is always followed by its root.
  if (volLen > 2 && !rest.starts_with('\\')) rest.insert(0, 1, '\\');
  return p.substr(0, volLen) + cleanPath(rest, '\\');
}

bool posixSamePath(std::string_view a, std::string_view b) {
  return cleanPath(a, '/') == cleanPath(b, '/');
}

bool windowsSamePath(std::string_view a, std::string_view b) {
  return equalFold(cleanWindowsPath(a), cleanWindowsPath(b));
}

std::vector<std::string> splitPathList(std::string_view value, char separator) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= value.size()) {
    std::size_t end = value.find(separator, i);
    if (end == std::string_view::npos) end = value.size();
    // Empty entries are dropped: "a::b" split at ":" gives "a" and "b".
    if (end > i) out.emplace_back(value.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::vector<std::string> splitWindowsPathList(std::string_view value) {
  std::vector<std::string> out;
  std::string entry;
  // Inside quotes a ";" belongs to the folder: "C:\a;b";D:\c gives C:\a;b and D:\c. A quote left
  // open runs to the end of the value.
  bool quoted = false;
  auto finish = [&] {
    if (!entry.empty()) out.push_back(entry);
    entry.clear();
  };
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;  // quotes only group; they are never part of a folder
    } else if (c == ';' && !quoted) {
      finish();
    } else {
      entry += c;
    }
  }
  finish();
  return out;
}

}  // namespace mervanto
