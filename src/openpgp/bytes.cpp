/*
 * Converts bytes to hexadecimal text and back, and passes secret buffers to wipeMemory for
 * overwriting.
 */
#include "openpgp/bytes.h"

#include "core/wipe.h"

namespace mervanto::openpgp {

std::string toHex(ByteView b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High half first: 0x3F gives '3', then 'F'.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Rejects an unpaired digit; empty text passes and yields empty Bytes, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    // The -1 must be caught before the shift below merges both halves into a byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void wipe(std::span<uint8_t> secret) { wipeMemory(secret.data(), secret.size()); }

}  // namespace mervanto::openpgp
