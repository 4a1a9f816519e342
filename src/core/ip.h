#pragma once
// IP address literals: dotted IPv4 (four decimal parts, no leading zeros) and
// IPv6 (with "::" and an optional dotted IPv4 tail; no zone). IPv4 addresses
// are held in their IPv4-mapped IPv6 form.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mervanto {

using IPAddress = std::array<uint8_t, 16>;

std::optional<IPAddress> parseIP(std::string_view text);

// 127.0.0.0/8 (also when written IPv4-mapped) or ::1.
bool isLoopback(const IPAddress& ip);

// "localhost" or a loopback IP literal (brackets removed).
bool isLoopbackHost(std::string_view hostname);

}  // namespace mervanto
