// Each compression layer alone, and one inside another: the first byte picks
// the outer algorithm (bits 0-1), the inner one (bits 2-3) and whether there
// is an inner layer (bit 4); the rest is the compressed data. At most 1 MiB
// of output is read, so a bomb costs no more than that.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "openpgp/compression.h"
#include "openpgp/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervanto::openpgp;
  constexpr size_t kMaxRead = 1 << 20;
  if (size < 1) return 0;
  MemorySource compressed(ByteView(data + 1, size - 1));
  auto outer = decompressingSource(data[0] & 3, compressed);
  if (!outer) return 0;
  ByteSource* in = outer->get();
  std::unique_ptr<ByteSource> inner;
  if (data[0] & 0x10) {
    auto nested = decompressingSource((data[0] >> 2) & 3, **outer);
    if (!nested) return 0;
    inner = std::move(*nested);
    in = inner.get();
  }
  std::array<uint8_t, 8192> buf;
  size_t total = 0;
  while (total < kMaxRead) {
    auto n = in->read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  return 0;
}
