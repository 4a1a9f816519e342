#pragma once
// A sequence of OpenPGP packets taken apart and put back together, for the
// structure-aware mutator (packet_mutator.cpp): plain byte flips mostly break
// a packet header or length and never get past the packet reader, while
// dropping, repeating, swapping and retagging whole packets reaches what
// lies behind it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mervanto::fuzz {

struct Packet {
  unsigned tag = 0;
  bool oldFormat = false;
  std::string body;
  // A length to declare instead of the body's: the mutator's lie.
  std::optional<uint32_t> declaredLength;
};

// Reads old- and new-format headers, joins partial-length chunks; nothing
// when the bytes are not a whole packet sequence.
std::optional<std::vector<Packet>> splitPackets(const uint8_t* data, size_t size);

// Writes the packets back with definite lengths: old format where the packet
// came so and its tag fits, new format otherwise.
std::string joinPackets(const std::vector<Packet>& packets);

}  // namespace mervanto::fuzz
