// Detached-signature checking on arbitrary signature bytes against fixed
// keys (gpg Ed25519 with a signing subkey, gpg RSA 3072, sq Cv25519). The
// first byte chooses the key; the rest is the signature, armored as it is
// or, when it is not armored text, armored here.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "detached_keys.h"
#include "openpgp/armor.h"
#include "openpgp/detached.h"
#include "openpgp/key_reader.h"

namespace {

using namespace mervanto;
using namespace mervanto::openpgp;

const std::vector<Key>& keys() {
  static const std::vector<Key> all = [] {
    std::vector<Key> out;
    for (const char* armored : kDetachedKeys) {
      auto read = readArmoredKeys(armored);
      if (!read || read->size() != 1) throw std::runtime_error("a fuzz key does not read");
      out.push_back((*read)[0]);
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Key& key = keys()[data[0] % keys().size()];
  std::string_view sig = asText(ByteView(data + 1, size - 1));
  if (sig.find("-----BEGIN") != std::string_view::npos) {
    (void)checkDetached(key, kDetachedText, sig);
  } else {
    (void)checkDetached(key, kDetachedText, encodeArmor(kArmorSignature, asBytes(sig)));
  }
  return 0;
}
