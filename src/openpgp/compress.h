#pragma once
// Compressing a signed message before it is encrypted: a compressed data
// packet (ZIP, that is raw deflate, at a fast level) written as the data
// comes, with partial body lengths, so memory stays the same whatever the
// size. gpg and this library read it like the packet gpg's own -z 1 makes,
// and the deflater here is many times faster than gpg's on text.
#include <memory>

#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto::openpgp {

// A sink whose data goes to `out`, compressed, as one compressed data
// packet; close() ends the packet. `out` must outlive the sink.
Result<std::unique_ptr<ClosingSink>> compressTo(ByteSink& out);

}  // namespace mervanto::openpgp
