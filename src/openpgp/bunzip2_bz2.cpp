// BZip2 through libbz2.
#include <bzlib.h>

#include <algorithm>
#include <climits>

#include "openpgp/compressed_input.h"

namespace mervanto::openpgp {
namespace {

// Decompresses on demand: start() must succeed before the first read(), and the source passed in
// must outlive this object.
class Bzip2Source final : public ByteSource {
 public:
  explicit Bzip2Source(ByteSource& in) : input_(in) {}
  ~Bzip2Source() override {
    // libbz2 has state to free only after a successful init, so a failed start() skips this.
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }

  Result<> start() {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return fail("could not start BZip2");
    ready_ = true;
    return {};
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty() || finished_) return size_t(0);
    stream_.next_out = reinterpret_cast<char*>(buf.data());
    stream_.avail_out = static_cast<unsigned>(std::min<size_t>(buf.size(), UINT_MAX));
    for (;;) {
      // refill() replaces these copies only when avail is 0, so input that libbz2 left from the
      // last call is offered again first.
      const uint8_t* next = reinterpret_cast<const uint8_t*>(stream_.next_in);
      unsigned avail = stream_.avail_in;
      auto more = input_.refill(next, avail);
      if (!more) return fail(more.error());
      stream_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(next));
      stream_.avail_in = avail;

      unsigned inBefore = stream_.avail_in;
      int rc = BZ2_bzDecompress(&stream_);
      size_t produced = size_t(reinterpret_cast<uint8_t*>(stream_.next_out) - buf.data());
      if (rc == BZ_STREAM_END) {
        finished_ = true;
        return produced;
      }
      if (rc != BZ_OK) return fail("damaged BZip2 compressed data");
      // Some output is enough to return, even if buf is not full; a return of 0 is thus kept for
      // the end of the stream.
      if (produced > 0) return produced;
      if (!*more) return fail("BZip2 compressed data ends early");
      // Input was there, yet none was taken and nothing came out; another round would do the same
      // forever.
      if (stream_.avail_in == inBefore && inBefore > 0)
        return fail("damaged BZip2 compressed data");
    }
  }

 private:
  InputBuffer input_;
  // Zeroed, so libbz2 uses its default allocator and the first read() finds avail_in at 0 and
  // refills.
  bz_stream stream_{};
  bool ready_ = false;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> bunzip2Source(ByteSource& compressed) {
  auto source = std::make_unique<Bzip2Source>(compressed);
  if (auto r = source->start(); !r) return fail(r.error());
  return source;
}

}  // namespace mervanto::openpgp
