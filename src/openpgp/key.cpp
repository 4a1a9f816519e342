/*
 * Picks the signature that counts from a list in one scan, so the lists need no order.
 */
#include "openpgp/key.h"

namespace mervanto::openpgp {

// The result points into the vector, so it is invalid once that list grows.
const Signature* newest(const std::vector<Signature>& sigs) {
  const Signature* best = nullptr;
  for (const auto& s : sigs)
    if (!best || s.created >= best->created) best = &s;
  return best;
}

const Signature* UserId::selfSignature() const { return newest(selfSignatures); }
const Signature* Subkey::binding() const { return newest(bindings); }
const Signature* Key::directSignature() const { return newest(directSignatures); }

}  // namespace mervanto::openpgp
