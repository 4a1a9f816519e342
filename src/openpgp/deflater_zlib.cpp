// Deflating with zlib at its fastest level, where ISA-L is not in the build.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "openpgp/deflater.h"

namespace mervanto::openpgp {
namespace {

class ZlibDeflater final : public Deflater {
 public:
  ZlibDeflater() : out_(kOutputPiece) {
    // Window bits of -15 ask for raw deflate, with no zlib header or checksum, over a 32 KiB
    // window.
    ok_ = deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibDeflater() override {
    if (ok_) deflateEnd(&z_);
  }

  Result<> deflate(ByteView data, bool last, const Emit& emit) override {
    if (!ok_) return fail("could not start compressing");
    // Runs at least once, so that empty data with last set still ends the stream.
    do {
      size_t n = std::min(data.size(), kMaxInput);
      z_.next_in = const_cast<Bytef*>(data.data());
      z_.avail_in = static_cast<uInt>(n);
      data = data.subspan(n);
      // Only the final part may end the stream: with last set, kMaxInput + 5 bytes go in as
      // kMaxInput with Z_NO_FLUSH, then 5 with Z_FINISH.
      int flush = last && data.empty() ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        rc = ::deflate(&z_, flush);
        // Z_BUF_ERROR is let through: it can come when the round before filled the buffer exactly
        // and nothing is left to write.
        if (rc == Z_STREAM_ERROR) return fail("could not compress the data");
        size_t made = out_.size() - z_.avail_out;
        if (made > 0) {
          if (auto r = emit(ByteView(out_.data(), made)); !r) return r;
        }
      } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (!data.empty());
    return {};
  }

 private:
  // Zeroed, so that zlib finds null allocator hooks and uses its own.
  z_stream z_{};
  bool ok_ = false;
  std::vector<uint8_t> out_;
};

}  // namespace

std::unique_ptr<Deflater> fastDeflater() { return std::make_unique<ZlibDeflater>(); }

}  // namespace mervanto::openpgp
