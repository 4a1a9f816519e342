// The relay's multipart upload reader on arbitrary bytes, read in pieces
// whose sizes come from the input, so that every split of a boundary, a part
// header and a line break is tried. The same body read in one go must give
// the same parts, the same bytes and the same ending: how the bytes arrive
// is the network's choice, never the client's.
//
// Input: one byte n, then n % 8 + 1 piece sizes (a byte each, 1 to 256,
// used in turn), then the Content-Type value up to a line feed, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay/api/multipart.h"

namespace {

using namespace mervanto;
using namespace mervanto::relay;

class PieceReader : public http::BodyReader {
 public:
  PieceReader(std::string_view body, std::vector<size_t> pieces)
      : body_(body), pieces_(std::move(pieces)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t give = std::min({n, body_.size() - at_, pieces_[turn_++ % pieces_.size()]});
    body_.copy(buf, give, at_);
    at_ += give;
    return give;
  }

 private:
  std::string_view body_;
  std::vector<size_t> pieces_;
  size_t at_ = 0, turn_ = 0;
};

// What the reader reported, in order.
struct Trace {
  std::vector<FormPart> parts;
  std::vector<std::string> data;  // each part's bytes, joined
  FormEnd end = FormEnd::cut;
};

Trace readAll(std::string_view body, const std::string& boundary, std::vector<size_t> pieces) {
  PieceReader reader(body, std::move(pieces));
  Trace t;
  size_t given = 0;
  t.end = readForm(
      reader, boundary,
      [&](const FormPart& part) {
        t.parts.push_back(part);
        t.data.emplace_back();
        // Like the upload, stop after a few parts: the rest is not read.
        return t.parts.size() < 8;
      },
      [&](const char* data, size_t n) {
        if (n == 0 || t.data.empty()) std::abort();
        given += n;
        if (given > body.size()) std::abort();
        t.data.back().append(data, n);
        return true;
      });
  return t;
}

bool same(const Trace& a, const Trace& b) {
  if (a.end != b.end || a.parts.size() != b.parts.size() || a.data != b.data) return false;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    if (a.parts[i].name != b.parts[i].name || a.parts[i].filename != b.parts[i].filename) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  size_t count = static_cast<uint8_t>(in[0]) % 8 + 1;
  if (in.size() < 1 + count) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(static_cast<uint8_t>(in[1 + i]) + size_t{1});
  in.remove_prefix(1 + count);
  size_t eol = in.find('\n');
  if (eol == std::string_view::npos) return 0;
  auto boundary = formBoundary(in.substr(0, eol));
  if (!boundary) return 0;
  std::string_view body = in.substr(eol + 1);

  Trace split = readAll(body, *boundary, pieces);
  Trace whole = readAll(body, *boundary, {body.size() + 1});
  if (!same(split, whole)) std::abort();
  return 0;
}
