// Armor decoding is line based: find "-----BEGIN PGP <type>-----", skip the
// header lines up to the blank line, collect base64 lines up to the checksum
// line ("=XXXX") or the END line, which must name the same type. Lenient where
// tools differ (trailing white space, CRLF, a missing blank line when there
// are no headers), strict where data could be misread (characters outside
// base64, a wrong checksum, a missing END line).
#include "openpgp/armor.h"

#include <array>

namespace mervanto::openpgp {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimRight(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits text into lines without their line feeds.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      done_ = true;
      return true;
    }
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The type of a "-----<marker><type>-----" line, or empty.
std::string_view markerType(std::string_view line, std::string_view marker) {
  line = trimRight(line);
  if (!line.starts_with(marker) || !line.ends_with(kDashes) ||
      line.size() < marker.size() + kDashes.size())
    return {};
  return line.substr(marker.size(), line.size() - marker.size() - kDashes.size());
}

const std::array<int8_t, 256>& decodeTable() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
    return t;
  }();
  return table;
}

// Appends the base64 text's bytes to out; white space is skipped, "=" ends
// the data and must only pad the last group.
Result<> decodeBase64(std::string_view text, Bytes& out) {
  const auto& table = decodeTable();
  uint32_t acc = 0;
  int count = 0;
  int pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0 || pad) return fail("armored data is not valid base64");
    acc = (acc << 6) | uint32_t(v);
    if (++count == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      count = 0;
    }
  }
  // A final group of two or three characters holds one or two bytes.
  if (count == 1 || pad > 2 || (pad && count + pad != 4))
    return fail("armored data is not valid base64");
  if (count == 2) {
    out.push_back(uint8_t(acc >> 4));
  } else if (count == 3) {
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  }
  return {};
}

std::string encodeBase64(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size_t left = data.size() - i) {
    uint32_t v = uint32_t(data[i]) << 16 | (left == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

uint32_t crc24(ByteView data) {
  uint32_t crc = 0xB704CE;
  for (uint8_t b : data) {
    crc ^= uint32_t(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

Result<ArmorBlock> decodeArmor(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  ArmorBlock block;
  bool found = false;
  while (lines.next(line)) {
    std::string_view type = markerType(line, kBegin);
    if (!type.empty() && type.starts_with("PGP ")) {
      block.type = type;
      found = true;
      break;
    }
  }
  if (!found) return fail("no armored OpenPGP block found");

  // Header lines "Key: Value" up to a blank line. Base64 never contains a
  // colon, so a line without one is already data.
  std::string body;
  bool inHeaders = true;
  std::string checksum;
  bool ended = false;
  while (lines.next(line)) {
    std::string_view t = trim(line);
    if (inHeaders) {
      if (t.empty()) {
        inHeaders = false;
        continue;
      }
      size_t colon = t.find(':');
      if (colon != std::string_view::npos && !t.starts_with(kDashes)) {
        block.headers.emplace_back(std::string(t.substr(0, colon)),
                                   std::string(trim(t.substr(colon + 1))));
        continue;
      }
      inHeaders = false;
    }
    if (t.starts_with(kDashes)) {
      if (markerType(t, kEnd) != block.type)
        return fail("armored block of type {} ends with a wrong END line", block.type);
      ended = true;
      break;
    }
    if (t.starts_with("=") && t.size() == 5) {
      checksum = t.substr(1);
      continue;
    }
    if (!checksum.empty()) return fail("armored data continues after its checksum");
    body.append(t);
  }
  if (!ended) return fail("armored block of type {} has no END line", block.type);
  if (auto r = decodeBase64(body, block.data); !r) return fail(r.error());
  if (!checksum.empty()) {
    Bytes crc;
    if (auto r = decodeBase64(checksum, crc); !r || crc.size() != 3)
      return fail("armor checksum is not valid base64");
    uint32_t want = uint32_t(crc[0]) << 16 | uint32_t(crc[1]) << 8 | crc[2];
    if (want != crc24(block.data)) return fail("armor checksum does not match the data");
  }
  return block;
}

std::string encodeArmor(std::string_view type, ByteView data,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\n");
  out.append("\n");
  std::string b64 = encodeBase64(data);
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).append("\n");
  uint32_t crc = crc24(data);
  const uint8_t c[3] = {uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  out.append("=").append(encodeBase64(c)).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

}  // namespace mervanto::openpgp
