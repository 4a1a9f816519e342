#pragma once
// IP address literals: dotted IPv4 (four decimal parts, no leading zeros) and
// IPv6 (with "::" and an optional dotted IPv4 tail; no zone). IPv4 addresses
// are held in their IPv4-mapped IPv6 form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervanto {

using IPAddress = std::array<uint8_t, 16>;

std::optional<IPAddress> parseIP(std::string_view text);

// 127.0.0.0/8 (also when written IPv4-mapped) or ::1.
bool isLoopback(const IPAddress& ip);

// "localhost" or a loopback IP literal (brackets removed).
bool isLoopbackHost(std::string_view hostname);

// What a client is counted by, for connection caps and rate limits: an IPv4
// address as itself, also when written IPv4-mapped ("::ffff:a.b.c.d"), and
// an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one subscriber is
// handed a whole /64 and can move through it at will. A zone ("%eth0") is
// left out; text that is not an address comes back as it is.
std::string clientKey(std::string_view address);

}  // namespace mervanto
