/*
 * Finds headers by a linear search that ignores case, and decodes the path of a request target in
 * one pass, giving up at the first broken escape.
 */
#include "relay/http/message.h"

#include "core/text.h"

namespace mervanto::relay::http {
bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 0x7f.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (sameHeaderName(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (sameHeaderName(h.name, name)) return true;
  }
  return false;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decodedPath(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Cut before decoding, so an escaped %3F stays in the path as a question mark.
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    // A digit past the end counts as -1, so a target ending in "%4" is refused.
    int hi = i + 1 < target.size() ? hexValue(target[i + 1]) : -1;
    int lo = i + 2 < target.size() ? hexValue(target[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    // Output is not scanned again: %252F becomes %2F, not a slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace mervanto::relay::http
