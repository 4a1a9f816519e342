// Key reading on arbitrary bytes, both as binary packets and as armored text,
// then every question the program asks of a key that was read.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/key_reader.h"
#include "openpgp/policy.h"
#include "openpgp/validity.h"

namespace {

using namespace mervanto;
using namespace mervanto::openpgp;

void examine(const Key& key) {
  const Time now = Time::fromUnix(1735689600);
  (void)fingerprintOf(key);
  (void)hasEmail(key, "fuzz@example.org");
  (void)keyExpiry(key);
  (void)checkKeyPolicyAt(key, now);
  (void)primarySelfSignature(key);
  Seconds t{std::chrono::seconds(now.unixSeconds())};
  (void)encryptionKeysAt(key, t);
  for (const Subkey& sub : key.subkeys) (void)algorithmProblem(kSubkey, sub.key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto ring = readKeyRing(ByteView(data, size)))
    for (const Key& key : ring->keys) examine(key);
  if (auto keys = readArmoredKeys(asText(ByteView(data, size))))
    for (const Key& key : *keys) examine(key);
  return 0;
}
