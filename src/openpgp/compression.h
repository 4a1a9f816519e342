#pragma once
// Inflating the body of a compressed data packet as a stream. Output comes in
// whatever pieces the reader asks for, so memory stays the same however much
// the data expands (a decompression bomb only costs time).
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto::openpgp {

enum class CompressionAlgo : uint8_t {
  uncompressed = 0,
  zip = 1,   // raw deflate (RFC 1951)
  zlib = 2,  // deflate in a zlib wrapper (RFC 1950)
  bzip2 = 3,
};

// A source of the decompressed data of `compressed` (the packet body after
// its algorithm byte), which must outlive it. Fails for an unknown algorithm;
// damaged or cut-off data fails on read.
Result<std::unique_ptr<ByteSource>> decompressingSource(uint8_t algorithm, ByteSource& compressed);

}  // namespace mervanto::openpgp
