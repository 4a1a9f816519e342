#include "relay/http/message.h"

#include "core/text.h"

namespace mervanto::relay::http {
namespace {
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (sameName(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (sameName(h.name, name)) return true;
  }
  return false;
}

}  // namespace mervanto::relay::http
