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
  using Emit = std::function<Result<>(ByteView)>;
  virtual ~Deflater() = default;
  // Compresses all of data, handing the output, in pieces, to emit. With
  // last, the stream is ended after data; no calls afterwards.
  virtual Result<> deflate(ByteView data, bool last, const Emit& emit) = 0;
};

std::unique_ptr<Deflater> fastDeflater();

}  // namespace mervanto::openpgp
