#pragma once
// The frame of a multipart/form-data body (RFC 7578) whose last part is a
// file sent from disk: the text parts and the file part's header come before
// the file's bytes (the head), the closing boundary after them (the tail).
// Keeping both in memory and apart lets the file stream between them and the
// whole length be known before sending.
#include <map>
#include <string>
#include <string_view>

namespace mervanto {

struct MultipartFrame {
  std::string boundary;
  std::string head;
  std::string tail;

  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};

MultipartFrame multipartFrame(const std::map<std::string, std::string>& fields,
                              std::string_view fileField, std::string_view fileName,
                              std::string boundary);

}  // namespace mervanto
