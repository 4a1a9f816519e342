#pragma once
// DSA signature checks (key parameters as OpenPGP MPI magnitudes).
#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp::crypto {

struct DsaPublic {
  ByteView p, q, g, y;
};

// The digest is cut to the size of q, as DSA prescribes.
Result<> dsaVerify(const DsaPublic& key, ByteView digest, ByteView r, ByteView s);

}  // namespace mervanto::openpgp::crypto
