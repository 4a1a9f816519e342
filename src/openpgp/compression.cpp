#include "openpgp/compression.h"

#include "openpgp/compressed_input.h"

namespace mervanto::openpgp {

namespace {

// Compressed input is read in pieces of this size.
constexpr size_t kInputChunk = 64 * 1024;

class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(ByteSource& in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return in_.read(buf); }

 private:
  ByteSource& in_;
};

}  // namespace

InputBuffer::InputBuffer(ByteSource& in) : in_(in), buf_(kInputChunk) {}

Result<bool> InputBuffer::refill(const uint8_t*& next, unsigned& avail) {
  if (avail > 0) return true;
  if (ended_) return false;
  // The decoder has taken all of the last read, so the buffer may grow (and
  // move) now.
  buf_.filled(last_);
  auto space = buf_.space();
  auto n = in_.read(space);
  if (!n) return fail(n.error());
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  next = space.data();
  avail = static_cast<unsigned>(*n);
  last_ = *n;
  return true;
}

Result<std::unique_ptr<ByteSource>> decompressingSource(uint8_t algorithm, ByteSource& compressed) {
  switch (static_cast<CompressionAlgo>(algorithm)) {
    case CompressionAlgo::uncompressed:
      return std::make_unique<PlainSource>(compressed);
    case CompressionAlgo::zip:
      return inflatingSource(compressed, false);
    case CompressionAlgo::zlib:
      return inflatingSource(compressed, true);
    case CompressionAlgo::bzip2:
      return bunzip2Source(compressed);
  }
  return fail("unknown compression algorithm {}", algorithm);
}

}  // namespace mervanto::openpgp
