// The body is scanned for "\r\n--BOUNDARY" (the first boundary may come
// without the line break). Bytes of a part are passed on as soon as they
// cannot be the start of a boundary, so at most one boundary's length is
// held back between reads. The body is read straight into the window that
// is scanned, and a part's bytes are passed on from there: no copy of a
// file's bytes is made here.
#include "relay/api/multipart.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/text.h"
#include "relay/block_pool.h"

namespace mervanto::relay {
namespace {

constexpr size_t kReadSize = 256 * 1024;
// Part headers are a line or two; anything longer is not a form we take.
constexpr size_t kMaxPartHeaders = 8 * 1024;
// Text before the first boundary, which clients do not send.
constexpr size_t kMaxPreamble = 64 * 1024;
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

// What the scan may hold back between reads: the most the limits below let
// stay unconsumed (part headers not yet ended), with room to spare.
constexpr size_t kHeldBack = 16 * 1024;
static_assert(kHeldBack > kMaxPartHeaders + 3 && kHeldBack > kMaxPadding + 1);

// Windows outlive the uploads that used them, a few at a time: see
// BlockPool. Never destroyed, as an upload may end as the process does.
BlockPool& windowPool() {
  static auto& pool = *new BlockPool(kReadSize + kHeldBack, 16);
  return pool;
}

// The bytes read and not yet consumed. New bytes are read into the room
// after them, which is neither zero-filled nor copied again; consumed bytes
// are dropped only when room is wanted.
class Window {
 public:
  explicit Window(std::string_view start)
      : data_(windowPool().take()), capacity_(windowPool().blockBytes()) {
    std::memcpy(room(start.size()), start.data(), start.size());
    added(start.size());
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (capacity_ == windowPool().blockBytes()) windowPool().give(std::move(data_));
  }
  std::string_view view() const { return {data_.get() + pos_, size_ - pos_}; }
  void consume(size_t n) { pos_ += n; }
  // Room for n more bytes at the end, once the consumed ones are dropped.
  char* room(size_t n) {
    if (pos_ > 0) {
      std::memmove(data_.get(), data_.get() + pos_, size_ - pos_);
      size_ -= pos_;
      pos_ = 0;
    }
    if (capacity_ - size_ < n) {
      capacity_ = size_ + n;
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity_);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
    }
    return data_.get() + size_;
  }
  void added(size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0, size_ = 0, pos_ = 0;
};

// Where delim first starts in view, or npos. memmem skips through random
// bytes far faster than a search that stops at every CR.
size_t findDelim(std::string_view view, const std::string& delim) {
  const void* at = ::memmem(view.data(), view.size(), delim.data(), delim.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - view.data())
            : std::string_view::npos;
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
  Window buf("\r\n");
  const std::string delim = "\r\n--" + boundary;
  bool ended = false;
  size_t skipped = 0;  // of the preamble

  for (;;) {
    // Work through what is buffered.
    for (bool progress = true; progress;) {
      progress = false;
      std::string_view view = buf.view();
      switch (state) {
        case preamble: {
          // The limit is on where the first boundary starts, so the verdict
          // never depends on how the body arrived (the reader's own leading
          // line break comes first).
          size_t at = findDelim(view, delim);
          if (at == std::string_view::npos) {
            // Keep only what could still begin a boundary.
            if (view.size() > delim.size()) {
              skipped += view.size() - delim.size();
              buf.consume(view.size() - delim.size());
            }
            if (skipped > kMaxPreamble + 2) return FormEnd::malformed;
            break;
          }
          if (skipped + at > kMaxPreamble + 2) return FormEnd::malformed;
          buf.consume(at + delim.size());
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
          buf.consume(eol + 2);
          state = headers;
          progress = true;
          break;
        }
        case headers: {
          if (view.size() < 2) break;
          if (view.substr(0, 2) == "\r\n") {
            // A part with no headers at all.
            if (!onPart(FormPart{})) return FormEnd::stopped;
            buf.consume(2);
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
          buf.consume(end + 4);
          state = data;
          progress = true;
          break;
        }
        case data: {
          size_t at = findDelim(view, delim);
          size_t give = at == std::string_view::npos
                            ? (view.size() > delim.size() ? view.size() - delim.size() : 0)
                            : at;
          if (give > 0 && !onData(view.data(), give)) return FormEnd::stopped;
          buf.consume(give);
          if (at != std::string_view::npos) {
            buf.consume(delim.size());
            state = afterBoundary;
            progress = true;
          }
          break;
        }
      }
    }
    if (ended) return FormEnd::cut;
    auto n = body.read(buf.room(kReadSize), kReadSize);
    if (!n) return FormEnd::cut;
    if (*n == 0) {
      ended = true;
      continue;
    }
    buf.added(*n);
  }
}

}  // namespace mervanto::relay
