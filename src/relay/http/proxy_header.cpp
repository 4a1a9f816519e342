/*
 * Judges a PROXY header afresh on each call: no state is kept, so the caller passes everything
 * read from the first byte on, not just the newest piece. parseProxyHeader waits for twelve bytes,
 * and the signature then sends them to versionTwo or versionOne. Each of those asks for more,
 * names a problem, or is done, with or without a source address.
 */
#include "relay/http/proxy_header.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace mervanto::relay::http {
namespace {

constexpr std::string_view kV1 = "PROXY ";
// The length is spelled out because the signature holds a NUL, at which a plain literal would end.
constexpr std::string_view kV2{"\r\n\r\n\0\r\nQUIT\n", 12};
// Both signatures are this long or longer, so this much can always be read.
constexpr size_t kFirstRead = 12;
constexpr size_t kV1Max = 107;  // the longest line version 1 allows, CRLF included
constexpr size_t kV2Fixed = 16;

ProxyHeader more(size_t n) { return {ProxyHeader::Step::more, n, std::nullopt, {}}; }
ProxyHeader bad(std::string why) { return {ProxyHeader::Step::bad, 0, std::nullopt, std::move(why)}; }
ProxyHeader done(std::optional<IPAddress> source) {
  return {ProxyHeader::Step::done, 0, source, {}};
}

// Splits at every single space, so "a  b" gives "a", "" and "b". There is always at least one
// word, which makes w[0] valid for the caller.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
}

// Digits only: from_chars takes no sign or space for an unsigned, and the end check turns away
// "80x". 99999 passes the length check but not the range.
bool port(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && s.size() <= 5 && ec == std::errc() && end == s.data() + s.size() &&
         v <= 65535;
}

ProxyHeader versionOne(std::string_view bytes) {
  auto lf = bytes.find('\n');
  if (lf == std::string_view::npos) {
    // A CR in last place may still get its LF with the next byte, so it is not refused yet.
    if (bytes.back() != '\r' && bytes.find('\r') != std::string_view::npos) {
      return bad("version 1 line has a CR inside");
    }
    if (bytes.size() >= kV1Max) return bad("version 1 line longer than 107 bytes");
    // The line's length is unknown until its LF, so a larger read could run into the client's
    // bytes.
    return more(1);
  }
  if (lf == 0 || bytes[lf - 1] != '\r') return bad("version 1 line does not end in CRLF");
  // The signature holds no CR or LF, so lf is at least 7 here and the length cannot wrap below
  // zero.
  std::string_view line = bytes.substr(kV1.size(), lf - 1 - kV1.size());
  auto w = words(line);
  // UNKNOWN: the balancer could not say; the rest of the line is ignored.
  if (w[0] == "UNKNOWN") return done(std::nullopt);
  bool v4 = w[0] == "TCP4";
  if (!v4 && w[0] != "TCP6") return bad("version 1 protocol is not TCP4, TCP6 or UNKNOWN");
  if (w.size() != 5) return bad("version 1 line needs two addresses and two ports");
  auto source = parseIP(w[1]), target = parseIP(w[2]);
  auto dotted = [](std::string_view a) { return a.find(':') == std::string_view::npos; };
  if (!source || !target || dotted(w[1]) != v4 || dotted(w[2]) != v4) {
    return bad(v4 ? "version 1 TCP4 addresses are not IPv4 addresses"
                  : "version 1 TCP6 addresses are not IPv6 addresses");
  }
  if (!port(w[3]) || !port(w[4])) return bad("version 1 port is not a number from 0 to 65535");
  return done(source);
}

ProxyHeader versionTwo(std::string_view bytes) {
  if (bytes.size() < kV2Fixed) return more(kV2Fixed - bytes.size());
  // A plain char may be signed; without the cast 0x80 and above would widen to huge values.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (byte(12) >> 4 != 2) return bad("version 2 header has a version other than 2");
  int command = byte(12) & 0x0f;
  if (command > 1) return bad("version 2 command is neither LOCAL nor PROXY");
  // High byte first: 0x01 0x02 is 258, counted after the 16 fixed bytes.
  size_t length = static_cast<size_t>(byte(14)) << 8 | byte(15);
  if (bytes.size() < kV2Fixed + length) return more(kV2Fixed + length - bytes.size());
  // LOCAL: the balancer's own connection (a health check); its addresses,
  // if any, say nothing about a client.
  if (command == 0) return done(std::nullopt);
  int family = byte(13) >> 4, protocol = byte(13) & 0x0f;
  if (family == 0 || family == 3) return done(std::nullopt);  // unspecified, or a Unix socket
  if (family > 3) return bad("version 2 address family is unknown");
  if (protocol != 1) return bad("version 2 header is not for a TCP connection");
  IPAddress source{};
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12; with 16-byte addresses it is 36. The
    // source comes first.
    if (length < 12) return bad("version 2 IPv4 addresses are cut short");
    // IPv4 is stored in its IPv6-mapped form, ::ffff:a.b.c.d; the first ten bytes are already
    // zero.
    source[10] = source[11] = 0xff;
    std::copy_n(bytes.begin() + kV2Fixed, 4, source.begin() + 12);
  } else {
    if (length < 36) return bad("version 2 IPv6 addresses are cut short");
    std::copy_n(bytes.begin() + kV2Fixed, 16, source.begin());
  }
  // What follows the addresses (type-length-value extensions) is not needed.
  return done(source);
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  if (bytes.size() < kFirstRead) return more(kFirstRead - bytes.size());
  if (bytes.substr(0, kV2.size()) == kV2) return versionTwo(bytes);
  if (bytes.substr(0, kV1.size()) == kV1) return versionOne(bytes);
  return bad("the connection did not start with a PROXY protocol header");
}

}  // namespace mervanto::relay::http
