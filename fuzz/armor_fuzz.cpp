// Armor decoding on arbitrary text; what decodes must survive encoding and
// decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "openpgp/armor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervanto::openpgp;
  auto block = decodeArmor(asText(ByteView(data, size)));
  if (!block) return 0;
  auto again = decodeArmor(encodeArmor(block->type, block->data));
  if (!again || again->data != block->data || again->type != block->type) std::abort();
  return 0;
}
