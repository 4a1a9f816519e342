// A download reply's header lines as the server sends them ("Name: value",
// one a line): the values the client acts on, found and read as it does.
// A number that reads must be exactly the digits that were sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "net/http.h"

namespace {

using namespace mervanto;

void checkNumber(std::string_view text) {
  auto n = headerInteger(text);
  if (!n) return;
  std::string back = std::to_string(*n);
  // Leading zeros read too; nothing else may.
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if ((negative && *n != 0 ? "-" : "") + std::string(digits) != back) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Reply reply;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      reply.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
    }
  }
  checkNumber(reply.header("X-Mervanto-Downloads-Left"));
  checkNumber(reply.header("Content-Length"));
  return 0;
}
