// The payload as get reads it before anything in it is authenticated: the
// session key packets, the encrypted packet's framing and prefix, the
// plaintext as it streams with its integrity code held back, and the literal
// packet inside. The session key is fixed (the seeds are sealed with it), so
// mutations get past the quick check; a message the reader does not open
// must come back byte for byte for gpg.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "openpgp/decrypt.h"

namespace {

using namespace mervanto::openpgp;

const SessionKey kKey{SymAlgo::aes256, Bytes(32, 0x42)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource in(ByteView(data, size));
  auto reader = SealedReader::start(in);
  if (!reader) std::abort();  // only a failing source may fail it
  if ((*reader)->opens()) {
    auto unlocked = (*reader)->unlock(kKey);
    if (!unlocked) return 0;
    if (*unlocked) {
      uint8_t buf[4096];
      size_t total = 0;
      for (;;) {
        auto n = (*reader)->read(buf);
        if (!n || *n == 0) break;
        total += *n;
        if (total > size) std::abort();  // more plaintext than message
      }
      return 0;
    }
  }
  Bytes whole((*reader)->consumed().begin(), (*reader)->consumed().end());
  uint8_t buf[4096];
  for (;;) {
    auto n = in.read(buf);
    if (!n) std::abort();
    if (*n == 0) break;
    whole.insert(whole.end(), buf, buf + *n);
  }
  if (whole != Bytes(data, data + size)) std::abort();
  return 0;
}
