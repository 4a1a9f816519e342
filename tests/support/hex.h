#pragma once
// Hexadecimal test vectors as bytes (either case, no separators).
#include <string>
#include <string_view>

#include "openpgp/bytes.h"

namespace mervanto::test {

inline openpgp::Bytes fromHex(std::string_view h) {
  openpgp::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace mervanto::test
