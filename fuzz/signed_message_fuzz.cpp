// The signed-message reader on arbitrary bytes, against the key that signed
// the seeds, as a current key or as one retired at a fixed time.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fixed_key.h"
#include "openpgp/key_reader.h"
#include "openpgp/signed_message.h"
#include "signed_message_key.h"

namespace {

// Far above every seed's content, small enough that a bomb ends at once.
constexpr uint64_t kMaxContent = 64 * 1024;

using namespace mervanto;
using namespace mervanto::openpgp;

class DiscardSink final : public ByteSink {
 public:
  Result<> write(ByteView) override { return {}; }
};

const Key& signerKey() { return readFixedKey(kSignerKey); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One reading per input; the length's parity picks the retirement, so the
  // mutator reaches both the current and the replaced key at no extra cost.
  Time retired = size % 2 == 0 ? Time() : Time::fromUnix(1700000000);
  MemorySource in(ByteView(data, size));
  DiscardSink sink;
  (void)verifySigned(in, signerKey(), retired, sink, kMaxContent);
  return 0;
}
