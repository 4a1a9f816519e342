/*
 * Serves reads from memory by shrinking a view from the front, and repeats short reads until a
 * buffer is full.
 */
#include "openpgp/io.h"

#include <algorithm>
#include <cstring>

namespace mervanto::openpgp {

Result<size_t> MemorySource::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size());
  // With nothing to copy, either pointer may be null, which memcpy does not allow.
  if (n) std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Result<> readFull(ByteSource& in, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = in.read(buf.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected end of OpenPGP data");
    done += *n;
  }
  return {};
}

}  // namespace mervanto::openpgp
