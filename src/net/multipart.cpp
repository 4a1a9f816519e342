#include "net/multipart.h"

namespace mervanto {
namespace {

// Quotes and backslashes inside a quoted header parameter.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MultipartFrame multipartFrame(const std::map<std::string, std::string>& fields,
                              std::string_view fileField, std::string_view fileName,
                              std::string boundary) {
  MultipartFrame f{.boundary = std::move(boundary), .head = {}, .tail = {}};
  // Every part opens with a delimiter line; each one after the first also
  // ends the part before it with a line break.
  auto delimiter = [&f] {
    f.head += (f.head.empty() ? "--" : "\r\n--") + f.boundary + "\r\n";
  };
  for (const auto& [name, value] : fields) {
    delimiter();
    f.head += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
    f.head += value;
  }
  delimiter();
  f.head += "Content-Disposition: form-data; name=\"" + escapeQuotes(fileField) +
            "\"; filename=\"" + escapeQuotes(fileName) + "\"\r\n";
  f.head += "Content-Type: application/octet-stream\r\n\r\n";
  f.tail = "\r\n--" + f.boundary + "--\r\n";
  return f;
}

}  // namespace mervanto
