/*
 * Parses trusted ranges and finds the client behind trusted proxies. Addresses are compared in
 * their 16-byte IPv6 form, with IPv4 mapped into it, so one prefix comparison serves both
 * families. clientAddress() gathers the X-Forwarded-For entries in order, then walks them
 * backwards for as long as each hop is in a trusted range.
 */
#include "relay/http/forwarded.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace mervanto::relay::http {
namespace {

constexpr int kV4Bits = 96;  // the IPv4-mapped prefix ::ffff:0:0/96

bool isV4(const IPAddress& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped, kMapped + 12, ip.begin());
}

bool samePrefix(const IPAddress& a, const IPAddress& b, int bits) {
  // For 20 bits, whole is 2 and rest is 4: two bytes must be equal, then the mask 0xf0 compares
  // the upper half of the third.
  int whole = bits / 8, rest = bits % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  // At 128 bits whole is 16, so reading a[whole] would run past the address.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::optional<int> decimal(std::string_view s, int max) {
  int v = 0;
  if (s.empty() || s.size() > 3) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

bool isPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One entry of X-Forwarded-For: an address, which some proxies write with
// its port ("192.0.2.1:4711", "[2001:db8::1]:4711").
std::optional<IPAddress> forwardedEntry(std::string_view e) {
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = e.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return std::nullopt;
    return parseIP(e.substr(1, close - 1));
  }
  auto colon = e.find(':');
  // Exactly one colon means a port follows; two or more mean a bare IPv6 address, which is parsed
  // whole.
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    if (!isPort(e.substr(colon + 1))) return std::nullopt;
    e = e.substr(0, colon);
    if (e.find('.') == std::string_view::npos) return std::nullopt;
  }
  return parseIP(e);
}

}  // namespace

bool AddressRange::contains(const IPAddress& ip) const {
  bool v4Range = isV4(base) && bits >= kV4Bits;
  return isV4(ip) == v4Range && samePrefix(base, ip, bits);
}

Result<AddressRange> parseAddressRange(std::string_view text) {
  auto slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  auto ip = parseIP(addr);
  if (!ip) return fail("--trusted-proxy {:?} is not an IP address or ADDRESS/BITS range", text);
  bool written4 = addr.find(':') == std::string_view::npos;
  AddressRange r{*ip, 128};
  if (slash != std::string_view::npos) {
    auto bits = decimal(text.substr(slash + 1), written4 ? 32 : 128);
    if (!bits) {
      return fail("--trusted-proxy {:?}: the prefix length must be 0 to {}", text,
                  written4 ? 32 : 128);
    }
    r.bits = *bits + (written4 ? kV4Bits : 0);
  }
  IPAddress masked{};
  for (int i = 0; i < r.bits; ++i) {
    if (r.base[i / 8] & (0x80 >> (i % 8))) masked[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  if (masked != r.base) {
    return fail("--trusted-proxy {:?} has address bits set past its prefix length", text);
  }
  return r;
}

bool TrustedProxies::trusts(const IPAddress& ip) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& r) { return r.contains(ip); });
}

bool TrustedProxies::trusts(std::string_view address) const {
  auto ip = parseIP(address);
  return ip && trusts(*ip);
}

std::string addressText(const IPAddress& ip) {
  if (isV4(ip)) {
    return boost::asio::ip::address_v4({ip[12], ip[13], ip[14], ip[15]}).to_string();
  }
  return boost::asio::ip::address_v6(ip).to_string();
}

std::string clientAddress(std::string_view peer, const std::vector<Header>& headers,
                          const TrustedProxies& trusted) {
  auto hop = parseIP(peer);
  if (!hop) return std::string(peer);
  if (!trusted.trusts(*hop)) return addressText(*hop);
  // Several headers read as one list, in the order they came.
  std::vector<std::string_view> entries;
  for (const auto& h : headers) {
    if (!sameHeaderName(h.name, "X-Forwarded-For")) continue;
    std::string_view list = h.value;
    for (;;) {
      auto comma = list.find(',');
      // The entries are views into the header values, so nothing is copied.
      entries.push_back(trimSpace(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->empty()) continue;
    auto ip = forwardedEntry(*it);
    if (!ip) break;
    // Set only once the entry has parsed, so a bad entry leaves the previous hop as the answer.
    hop = ip;
    if (!trusted.trusts(*hop)) break;
  }
  return addressText(*hop);
}

}  // namespace mervanto::relay::http
