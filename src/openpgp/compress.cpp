/*
 * Turns written data into one compressed data packet: each write() goes through the deflater,
 * whose output pieces go to the partial-length body writer and on to the caller's sink. The
 * algorithm byte goes out before the sink is handed over, and close() must be called to complete
 * the packet.
 */
#include "openpgp/compress.h"

#include "openpgp/compression.h"
#include "openpgp/deflater.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {
namespace {

class CompressingSink final : public ClosingSink {
 public:
  explicit CompressingSink(ByteSink& out)
      : body_(out, uint8_t(PacketTag::compressedData)), deflater_(fastDeflater()) {}

  Result<> start() {
    const uint8_t algorithm = static_cast<uint8_t>(CompressionAlgo::zip);
    return body_.write(ByteView(&algorithm, 1));
  }

  Result<> write(ByteView data) override {
    if (closed_) return fail("write after the compressed data ended");
    return deflater_->deflate(data, false, emit());
  }

  Result<> close() override {
    if (closed_) return {};
    // Set before flushing, so after a failed close() a second call does not flush again but
    // returns success.
    closed_ = true;
    if (auto r = deflater_->deflate({}, true, emit()); !r) return r;
    return body_.finish();
  }

 private:
  Deflater::Emit emit() {
    return [this](ByteView piece) { return body_.write(piece); };
  }

  PartialBodyWriter body_;
  std::unique_ptr<Deflater> deflater_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<ClosingSink>> compressTo(ByteSink& out) {
  auto sink = std::make_unique<CompressingSink>(out);
  if (auto r = sink->start(); !r) return Unexpected(r.error());
  return sink;
}

}  // namespace mervanto::openpgp
