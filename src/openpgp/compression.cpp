#include "openpgp/compression.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>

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

// Holds the compressed input that the decoder has not taken yet.
class InputBuffer {
 public:
  explicit InputBuffer(ByteSource& in) : in_(in), buf_(kInputChunk) {}
  // Reads more when all was taken; false at the end of the input.
  Result<bool> refill(const uint8_t*& next, unsigned& avail) {
    if (avail > 0) return true;
    if (ended_) return false;
    // The decoder has taken all of the last read, so the buffer may grow
    // (and move) now.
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
  bool ended() const { return ended_; }

 private:
  ByteSource& in_;
  ReadBuffer buf_;
  size_t last_ = 0;
  bool ended_ = false;
};

class InflateSource final : public ByteSource {
 public:
  InflateSource(ByteSource& in, bool zlibWrapper)
      : input_(in), state_(std::make_unique<inflate_state>()), name_(zlibWrapper ? "ZLIB" : "ZIP") {
    isal_inflate_init(state_.get());
    state_->crc_flag = zlibWrapper ? ISAL_ZLIB : ISAL_DEFLATE;
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty() || state_->block_state == ISAL_BLOCK_FINISH) return size_t(0);
    state_->next_out = buf.data();
    state_->avail_out = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
    for (;;) {
      const uint8_t* next = state_->next_in;
      unsigned avail = state_->avail_in;
      auto more = input_.refill(next, avail);
      if (!more) return fail(more.error());
      state_->next_in = const_cast<uint8_t*>(next);
      state_->avail_in = avail;

      uint32_t inBefore = state_->avail_in;
      int rc = isal_inflate(state_.get());
      size_t produced = size_t(state_->next_out - buf.data());
      if (rc == ISAL_NEED_DICT) return fail("{} data that needs a preset dictionary", name_);
      if (rc != ISAL_DECOMP_OK) return fail("damaged {} compressed data", name_);
      if (produced > 0 || state_->block_state == ISAL_BLOCK_FINISH) return produced;
      if (!*more) return fail("{} compressed data ends early", name_);
      // Every call either takes input or gives output; anything else would loop.
      if (state_->avail_in == inBefore && inBefore > 0)
        return fail("damaged {} compressed data", name_);
    }
  }

 private:
  InputBuffer input_;
  std::unique_ptr<inflate_state> state_;
  const char* name_;
};

class Bzip2Source final : public ByteSource {
 public:
  explicit Bzip2Source(ByteSource& in) : input_(in) {}
  ~Bzip2Source() override {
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
      if (produced > 0) return produced;
      if (!*more) return fail("BZip2 compressed data ends early");
      if (stream_.avail_in == inBefore && inBefore > 0)
        return fail("damaged BZip2 compressed data");
    }
  }

 private:
  InputBuffer input_;
  bz_stream stream_{};
  bool ready_ = false;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> decompressingSource(uint8_t algorithm, ByteSource& compressed) {
  switch (static_cast<CompressionAlgo>(algorithm)) {
    case CompressionAlgo::uncompressed:
      return std::make_unique<PlainSource>(compressed);
    case CompressionAlgo::zip:
      return std::make_unique<InflateSource>(compressed, false);
    case CompressionAlgo::zlib:
      return std::make_unique<InflateSource>(compressed, true);
    case CompressionAlgo::bzip2: {
      auto source = std::make_unique<Bzip2Source>(compressed);
      if (auto r = source->start(); !r) return fail(r.error());
      return source;
    }
  }
  return fail("unknown compression algorithm {}", algorithm);
}

}  // namespace mervanto::openpgp
