#pragma once
// Hexadecimal test vectors as bytes (either case, no separators).
#include <string_view>

#include "openpgp/bytes.h"

namespace mervanto::test {

// Throws on anything but hexadecimal: a typo in a vector fails loudly.
inline openpgp::Bytes fromHex(std::string_view h) { return openpgp::fromHex(h).value(); }

}  // namespace mervanto::test
