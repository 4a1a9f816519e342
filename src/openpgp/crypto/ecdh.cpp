/*
 * Maps a curve to the buffer length both backends use.
 */
#include "openpgp/crypto/ecdh.h"

namespace mervanto::openpgp::crypto {

size_t xdhSize(XdhCurve curve) { return curve == XdhCurve::x25519 ? 32 : 56; }

}  // namespace mervanto::openpgp::crypto
