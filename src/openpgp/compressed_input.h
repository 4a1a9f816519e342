#pragma once
// What the decompressors share: the compressed input, read in pieces and held
// until the decoder has taken it, and the one constructor of each decoder.
// Which library inflates and whether BZip2 exists at all is a property of the
// build: the matching *_<library>.cpp file is compiled in.
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto::openpgp {

// Holds the compressed input that the decoder has not taken yet.
class InputBuffer {
 public:
  explicit InputBuffer(ByteSource& in);
  // Points next/avail at more input when all was taken; false at the end of
  // the input.
  Result<bool> refill(const uint8_t*& next, unsigned& avail);

 private:
  ByteSource& in_;
  ReadBuffer buf_;
  size_t last_ = 0;
  bool ended_ = false;
};

// Raw deflate (ZIP) or deflate in a zlib wrapper (ZLIB).
Result<std::unique_ptr<ByteSource>> inflatingSource(ByteSource& compressed, bool zlibWrapper);
// BZip2, or an error naming it where the build has no BZip2 library.
Result<std::unique_ptr<ByteSource>> bunzip2Source(ByteSource& compressed);

}  // namespace mervanto::openpgp
