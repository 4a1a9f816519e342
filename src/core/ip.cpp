#include "core/ip.h"

#include <algorithm>

#include <fmt/format.h>

namespace mervanto {
namespace {

constexpr IPAddress kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Needs exactly four parts and nothing after them. On failure some bytes of out may already be
// written, so callers drop the address.
bool parseV4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      if (++n > 3 || v > 255) return false;
    }
    // s still starts at this part's first digit, so "0" passes while "01" is refused.
    if (n == 0 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(std::string_view s, IPAddress& ip) {
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;       // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      ip.fill(0);
      return true;
    }
  }
  while (i < 16) {
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && hexDigit(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(hexDigit(s[n]));
      if (++n > 4) return false;
    }
    if (n == 0) return false;
    // The digits just read as hex are dropped: s has not moved on, so parseV4() reads them again
    // as decimal.
    if (n < s.size() && s[n] == '.') {
      // A dotted IPv4 tail fills the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseV4(s, &ip[i])) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(v >> 8);
    ip[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A group must be followed by a colon and something more, so "1:" fails here while "1::" goes
    // on.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    size_t gap = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and gap 12: bytes 2 and 3 move to 14 and 15, then 2 to 13
    // become zero. Going from the end keeps overlapping bytes from being overwritten before they
    // move.
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + gap] = ip[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + gap; ++j) {
      ip[j] = 0;
    }
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool isMappedV4(const IPAddress& ip) {
  return std::equal(kV4Prefix.begin(), kV4Prefix.begin() + 12, ip.begin());
}

}  // namespace

std::optional<IPAddress> parseIP(std::string_view text) {
  IPAddress ip{};
  if (text.find(':') == std::string_view::npos) {
    ip = kV4Prefix;
    if (!parseV4(text, &ip[12])) return std::nullopt;
    return ip;
  }
  if (!parseV6(text, ip)) return std::nullopt;
  return ip;
}

bool isLoopback(const IPAddress& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  IPAddress one{};
  one[15] = 1;
  return ip == one;
}

bool isLoopbackHost(std::string_view hostname) {
  if (hostname == "localhost") return true;
  auto ip = parseIP(hostname);
  return ip && isLoopback(*ip);
}

// Addresses in one IPv6 /64 share a key: "2001:db8:1:2::5" gives "2001:db8:1:2::/64". IPv4 keeps
// the whole address, and text that does not parse comes back unchanged, zone included.
std::string clientKey(std::string_view address) {
  std::string_view bare = address.substr(0, address.find('%'));
  auto ip = parseIP(bare);
  if (!ip) return std::string(address);
  const IPAddress& b = *ip;
  if (isMappedV4(b)) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  auto group = [&](int i) { return (unsigned{b[2 * i]} << 8) | b[2 * i + 1]; };
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

}  // namespace mervanto
