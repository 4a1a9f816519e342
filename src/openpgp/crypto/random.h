#pragma once
// Bytes from the system's secure random source.
#include <span>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp::crypto {

Result<> randomBytes(std::span<uint8_t> out);
Result<Bytes> randomBytes(size_t n);

}  // namespace mervanto::openpgp::crypto
