#pragma once
// ASCII armor: the base64 text form of OpenPGP data between BEGIN and END
// lines, with an optional CRC-24 checksum line.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp {

inline constexpr std::string_view kArmorPublicKey = "PGP PUBLIC KEY BLOCK";
inline constexpr std::string_view kArmorPrivateKey = "PGP PRIVATE KEY BLOCK";
inline constexpr std::string_view kArmorSignature = "PGP SIGNATURE";
inline constexpr std::string_view kArmorMessage = "PGP MESSAGE";

struct ArmorBlock {
  std::string type;  // what follows "BEGIN ", e.g. "PGP PUBLIC KEY BLOCK"
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes data;
};

// Decodes the first armored block in text; text before it and after it is
// ignored. The checksum, when present, must match.
Result<ArmorBlock> decodeArmor(std::string_view text);

// Armors data with the given type, 64 characters a line, with a checksum.
std::string encodeArmor(std::string_view type, ByteView data,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

uint32_t crc24(ByteView data);

}  // namespace mervanto::openpgp
