#include "cli/transfer/file_names.h"


#include "cli/patterns.h"
#include "core/text.h"
#include "platform/files.h"

namespace mervanto {
namespace {

constexpr std::string_view kFallbackName = "mervanto-download";
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 20;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a leading Windows volume name in a path whose separators are
// all "/": "C:", "//server/share", "//./device" or "//?/device".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() >= 3 && p.starts_with("//") && p[2] != '/') {
    if ((p[2] == '.' || p[2] == '?') && (p.size() == 3 || p[3] == '/')) {
      size_t end = p.find('/', 4);
      return end == std::string_view::npos ? p.size() : end;
    }
    size_t server = p.find('/', 2);
    if (server == std::string_view::npos || server == 2) return 0;
    size_t share = p.find('/', server + 1);
    return share == std::string_view::npos ? p.size() : share;
  }
  return 0;
}

}  // namespace

Result<std::string> fileIDFromArg(std::string_view arg) {
  std::string_view text = trimSpace(arg);
  if (size_t at = text.rfind("/f/"); at != std::string_view::npos) text = text.substr(at + 3);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!isFileID(text)) {
    return Unexpected(Error::usage("that doesn't look like a Mervanto link or file ID"));
  }
  return std::string(text);
}

std::string safeFilename(std::string_view carried) {
  std::string name(carried);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view last = name;
  last.remove_prefix(volumeLength(last));
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);

  // C0 and C1 controls (C1 is two bytes in UTF-8), slashes and colons.
  std::string clean;
  for (size_t i = 0; i < last.size(); ++i) {
    auto b = static_cast<unsigned char>(last[i]);
    if (b < 0x20 || b == 0x7F || b == '/' || b == ':') {
      clean += '_';
    } else if (b == 0xC2 && i + 1 < last.size() && static_cast<unsigned char>(last[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(last[i + 1]) <= 0x9F) {
      clean += '_';
      ++i;
    } else {
      clean += last[i];
    }
  }
  std::string_view trimmed = trimSpace(clean);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  std::string result(trimmed);
  // "_CONSOLE" is how OpenPGP marks a message meant for the eyes only.
  if (result.empty() || result == "_CONSOLE") return std::string(kFallbackName);

  if (result.size() > kMaxNameBytes) {
    size_t dot = result.rfind('.');
    std::string ext =
        dot != std::string::npos && result.size() - dot <= kMaxExtensionBytes ? result.substr(dot) : "";
    result = result.substr(0, kMaxNameBytes - ext.size()) + ext;
  }
  return result;
}

Result<std::string> uniquePath(const std::string& path) {
  auto free = [](const std::string& p) {
    auto st = lstatFile(p);
    return st && !st->has_value();
  };
  if (free(path)) return path;
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  size_t extLength = dot == std::string::npos ? 0 : name.size() - dot;
  std::string stem = path.substr(0, path.size() - extLength);
  std::string ext = path.substr(path.size() - extLength);
  // A folder whose entries cannot be looked at answers with errors for
  // every name; the search gives up instead of running forever.
  for (int n = 2; n < 10000; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (free(candidate)) return candidate;
  }
  return fail("could not find a free name for {}", path);
}

}  // namespace mervanto
