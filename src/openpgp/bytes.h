#pragma once
// Byte strings as the OpenPGP code passes them around: owned buffers are
// Bytes, borrowed ones ByteView.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mervanto::openpgp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }
inline void appendU16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void appendU32(Bytes& out, uint32_t v) {
  appendU16(out, v >> 16);
  appendU16(out, v & 0xffff);
}

// Upper-case hexadecimal, two digits per byte, no separators.
std::string toHex(ByteView b);
// The bytes of hexadecimal digits in either case; nothing when the text is
// anything else.
std::optional<Bytes> fromHex(std::string_view text);

// Overwrites a secret's bytes (a session key, or text that held one) before
// its memory goes back to the heap; the compiler may not drop these stores.
void wipe(std::span<uint8_t> secret);
inline void wipe(std::string& secret) {
  wipe({reinterpret_cast<uint8_t*>(secret.data()), secret.size()});
}

}  // namespace mervanto::openpgp
