// A hostile key reply: the history built from it and the pin decision made on
// it. The fuzzer can't forge a signature, so the only earlier keys that may
// ever count as linked are those the seeds' real signed changes link (A and
// B); anything else linked means a change was believed without its proof.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/trust/peer_keys.h"
#include "core/json.h"
#include "core/text.h"
#include "net/records.h"
#include "openpgp/fingerprint.h"
#include "peer_keys_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervanto;
  auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  keyReply reply;
  if (!readReply(*json, reply)) return 0;
  auto peer = buildPeerKeys(reply, "carol@example.org");
  if (!peer) return 0;

  std::string current = peer->currentFingerprint();
  if (!peer->isLinked(current)) std::abort();
  (void)openpgp::groupFingerprint(current);
  for (const auto& [fingerprint, key] : peer->keys) {
    bool linked = peer->isLinked(fingerprint);
    if (linked && fingerprint != current && fingerprint != kFirstKey && fingerprint != kSecondKey)
      std::abort();
    // The pin decision: a pinned earlier key is followed only when linked,
    // and a file is opened only with a linked key.
    auto signer = peer->signingKey(fingerprint);
    if (signer && (!linked || signer->key == nullptr)) std::abort();
    if (signer && fingerprint != current && signer->retired.isZero()) std::abort();
  }
  // Fingerprints the reply named but that did not read as keys sign nothing.
  for (const auto& entry : reply.History) {
    if (!peer->keys.contains(asciiUpper(entry.Fingerprint)) && peer->signingKey(entry.Fingerprint))
      std::abort();
  }
  return 0;
}
