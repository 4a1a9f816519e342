// The body is scanned for "\r\n--BOUNDARY" (the first boundary may come
// without the line break). Bytes of a part are passed on as soon as they
// cannot be the start of a boundary, so at most one boundary's length is
// held back between reads.
#include "relay/api/multipart.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace mervanto::relay {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// Part headers are a line or two; anything longer is not a form we take.
constexpr size_t kMaxPartHeaders = 8 * 1024;
// Blanks allowed between a boundary and its line break.
constexpr size_t kMaxPadding = 256;

std::string lower(std::string_view s) { return asciiLower(s); }

// The value of a parameter (name="value" or name=value) in a header value.
std::string parameter(std::string_view header, std::string_view name) {
  std::string low = lower(header);
  size_t pos = 0;
  while ((pos = low.find(name, pos)) != std::string::npos) {
    bool startsWord = pos == 0 || low[pos - 1] == ';' || low[pos - 1] == ' ' || low[pos - 1] == '\t';
    size_t eq = pos + name.size();
    while (eq < low.size() && low[eq] == ' ') ++eq;
    if (!startsWord || eq >= low.size() || low[eq] != '=') {
      pos += name.size();
      continue;
    }
    size_t v = eq + 1;
    while (v < header.size() && header[v] == ' ') ++v;
    if (v < header.size() && header[v] == '"') {
      std::string out;
      for (size_t i = v + 1; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        out.push_back(header[i]);
      }
      return out;
    }
    size_t end = header.find(';', v);
    return std::string(trimSpace(header.substr(v, end == std::string::npos ? end : end - v)));
  }
  return {};
}

FormPart partFrom(std::string_view headers) {
  FormPart part;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos &&
        lower(trimSpace(line.substr(0, colon))) == "content-disposition") {
      std::string_view value = line.substr(colon + 1);
      part.name = parameter(value, "name");
      part.filename = parameter(value, "filename");
    }
    start = end + 2;
  }
  return part;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
  std::string low = lower(contentType);
  if (low.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  std::string b = parameter(contentType, "boundary");
  if (b.empty() || b.size() > 200) return std::nullopt;
  return b;
}

FormEnd readForm(http::BodyReader& body, const std::string& boundary,
                 const std::function<bool(const FormPart&)>& onPart,
                 const std::function<bool(const char*, size_t)>& onData) {
  enum { preamble, afterBoundary, headers, data } state = preamble;
  // A leading line break makes the first boundary look like the others.
  std::string buf = "\r\n";
  const std::string delim = "\r\n--" + boundary;
  size_t pos = 0;  // what of buf is consumed
  bool ended = false;
  std::string chunk(kReadSize, '\0');

  for (;;) {
    // Work through what is buffered.
    for (bool progress = true; progress;) {
      progress = false;
      std::string_view view(buf.data() + pos, buf.size() - pos);
      switch (state) {
        case preamble: {
          size_t at = view.find(delim);
          if (at == std::string_view::npos) {
            // Keep only what could still begin a boundary.
            if (view.size() > delim.size()) pos += view.size() - delim.size();
            if (pos > kMaxPartHeaders * 8) return FormEnd::malformed;
            break;
          }
          pos += at + delim.size();
          state = afterBoundary;
          progress = true;
          break;
        }
        case afterBoundary: {
          if (view.size() < 2) break;
          if (view.substr(0, 2) == "--") return FormEnd::complete;
          // Transport padding after the boundary, then its line break. The
          // limits are on where the line break is, not on how much is
          // buffered, so the verdict never depends on how the body arrived.
          size_t eol = view.find("\r\n");
          if (eol == std::string_view::npos) {
            if (view.size() > kMaxPadding + 1) return FormEnd::malformed;
            break;
          }
          if (eol > kMaxPadding || !trimSpace(view.substr(0, eol)).empty()) {
            return FormEnd::malformed;
          }
          pos += eol + 2;
          state = headers;
          progress = true;
          break;
        }
        case headers: {
          if (view.size() < 2) break;
          if (view.substr(0, 2) == "\r\n") {
            // A part with no headers at all.
            if (!onPart(FormPart{})) return FormEnd::stopped;
            pos += 2;
            state = data;
            progress = true;
            break;
          }
          size_t end = view.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            // The blank line can still begin in the last three bytes.
            if (view.size() > kMaxPartHeaders + 3) return FormEnd::malformed;
            break;
          }
          if (end > kMaxPartHeaders) return FormEnd::malformed;
          if (!onPart(partFrom(view.substr(0, end)))) return FormEnd::stopped;
          pos += end + 4;
          state = data;
          progress = true;
          break;
        }
        case data: {
          size_t at = view.find(delim);
          size_t give = at == std::string_view::npos
                            ? (view.size() > delim.size() ? view.size() - delim.size() : 0)
                            : at;
          if (give > 0 && !onData(view.data(), give)) return FormEnd::stopped;
          pos += give;
          if (at != std::string_view::npos) {
            pos += delim.size();
            state = afterBoundary;
            progress = true;
          }
          break;
        }
      }
    }
    if (ended) return FormEnd::cut;
    // Drop what is consumed before reading more.
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    auto n = body.read(chunk.data(), chunk.size());
    if (!n) return FormEnd::cut;
    if (*n == 0) {
      ended = true;
      continue;
    }
    buf.append(chunk.data(), *n);
  }
}

}  // namespace mervanto::relay
