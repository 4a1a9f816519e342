#pragma once
// Raw deflate at a fast level, as a stream. Which library deflates is a
// property of the build: the matching deflater_<library>.cpp is compiled in.
#include <functional>
#include <memory>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp {

class Deflater {
 public:
  // How much output each step may make before handing it on.
  static constexpr size_t kOutputPiece = 64 * 1024;
  // Both libraries count input in 32 bits: longer data goes in in parts.
  static constexpr size_t kMaxInput = 1 << 30;

  using Emit = std::function<Result<>(ByteView)>;
  virtual ~Deflater() = default;
  // Compresses all of data, handing the output, in pieces, to emit. With
  // last, the stream is ended after data; no calls afterwards.
  virtual Result<> deflate(ByteView data, bool last, const Emit& emit) = 0;
};

std::unique_ptr<Deflater> fastDeflater();

}  // namespace mervanto::openpgp
