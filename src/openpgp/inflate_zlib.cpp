// Inflating with zlib, for builds where ISA-L does not exist (Windows).
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "openpgp/compressed_input.h"

namespace mervanto::openpgp {
namespace {

// start() must succeed before read(). The object must stay where it is afterwards, because zlib's
// internal state points back at stream_.
class InflateSource final : public ByteSource {
 public:
  InflateSource(ByteSource& in, bool zlibWrapper)
      : input_(in), zlibWrapper_(zlibWrapper), name_(zlibWrapper ? "ZLIB" : "ZIP") {}
  ~InflateSource() override {
    // inflateEnd runs only on a stream that inflateInit2 has set up, so not after a failed
    // start().
    if (ready_) inflateEnd(&stream_);
  }

  Result<> start() {
    // Negative window bits: raw deflate, no header or check value.
    if (inflateInit2(&stream_, zlibWrapper_ ? 15 : -15) != Z_OK)
      return fail("could not start {} decompression", name_);
    ready_ = true;
    return {};
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty() || finished_) return size_t(0);
    stream_.next_out = buf.data();
    // avail_out is a uInt, so a larger buffer is filled only in part and the caller reads on.
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT_MAX));
    for (;;) {
      const uint8_t* next = stream_.next_in;
      unsigned avail = stream_.avail_in;
      auto more = input_.refill(next, avail);
      if (!more) return fail(more.error());
      stream_.next_in = const_cast<Bytef*>(next);
      stream_.avail_in = avail;

      unsigned inBefore = stream_.avail_in;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = size_t(stream_.next_out - buf.data());
      if (rc == Z_NEED_DICT) return fail("{} data that needs a preset dictionary", name_);
      if (rc == Z_STREAM_END) {
        // The last call may still have given output, so that is returned first; the flag makes the
        // next read answer 0.
        finished_ = true;
        return produced;
      }
      // Z_BUF_ERROR only says no progress was possible: more input decides.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("damaged {} compressed data", name_);
      // Output goes back at once, even if the buffer is not full; the loop repeats only while
      // there is none.
      if (produced > 0) return produced;
      if (!*more) return fail("{} compressed data ends early", name_);
      if (stream_.avail_in == inBefore && inBefore > 0)
        return fail("damaged {} compressed data", name_);
    }
  }

 private:
  InputBuffer input_;
  // Zeroed, so the first refill starts without input and zlib uses its default allocators.
  z_stream stream_{};
  bool zlibWrapper_;
  const char* name_;
  bool ready_ = false;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> inflatingSource(ByteSource& compressed, bool zlibWrapper) {
  auto source = std::make_unique<InflateSource>(compressed, zlibWrapper);
  if (auto r = source->start(); !r) return fail(r.error());
  return source;
}

}  // namespace mervanto::openpgp
