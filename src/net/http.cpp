/*
 * Decides what both HTTP clients make of a reply's headers and words their errors. Once the final
 * headers are in, a client takes the body length from them, then tests for a redirect to refuse,
 * and only then starts the sink. Header lookups all go through the same case-blind comparison.
 */
#include "net/http.h"

#include <algorithm>
#include <cstring>

#include "core/quote.h"
#include "core/text.h"
#include "net/http_exchange.h"

namespace mervanto {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return asciiLower(a) == asciiLower(b);
}

std::string_view trimHeaderText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A bare "\r\n" trims to nothing, which is how the libcurl client spots the end of the headers.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error requestError(std::string_view method, const std::string& url, const Error& cause) {
  // "POST" becomes "Post"; method must not be empty, as substr(1) would throw.
  std::string word = std::string(method.substr(0, 1)) + asciiLower(method.substr(1));
  return errorf("{} {}: {}", word, quote(url), cause);
}

int64_t announcedLength(const Reply& reply) {
  // Checked first, since chunked framing overrides any Content-Length.
  if (asciiEqualFold(reply.header("Transfer-Encoding"), "chunked")) return -1;
  std::optional<int64_t> n = headerInteger(reply.header("Content-Length"));
  return n && *n >= 0 ? *n : -1;
}

bool refusesRedirect(const Request& req, const Reply& reply) {
  int s = reply.status;
  // Other 3xx replies, such as 304, pass through as ordinary ones.
  bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  bool handedBack = (s == 307 || s == 308) && req.body && !req.replayable;
  return redirect && !reply.header("Location").empty() && !handedBack;
}

Error redirectRefusal(std::string_view target) {
  return Error(fmt::format("server tried to redirect to {}; not following it", target),
               ErrorKind::redirect);
}

Error stallError(std::chrono::milliseconds limit) {
  // Dividing as double keeps fractions: 1500 ms reads "1.5 s".
  return errorf("no data moved for {:g} s", static_cast<double>(limit.count()) / 1000);
}

Result<size_t> TextBody::read(std::span<char> buf) {
  // at_ never passes the text's end, so the subtraction cannot wrap.
  size_t n = std::min(buf.size(), text_.size() - at_);
  std::memcpy(buf.data(), text_.data() + at_, n);
  at_ += n;
  return n;
}

void Request::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (asciiEqualFold(k, name)) {
      // The header keeps its place and the spelling of its name.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiEqualFold(k, name)) return v;
  }
  return {};
}

Result<bool> BoundedText::take(std::string_view chunk) {
  size_t room = limit_ - text_.size();
  text_.append(chunk.substr(0, room));
  // Exactly filling the limit also stops: with 4 bytes of room, a 4-byte chunk is kept whole and
  // gives false.
  return chunk.size() < room;
}

}  // namespace mervanto
