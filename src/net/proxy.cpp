#include "net/proxy.h"

#include <charconv>
#include <optional>

#include "core/ip.h"
#include "core/text.h"
#include "platform/environment.h"

namespace mervanto {
namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = environmentValue(name); v && !v->empty()) return *v;
  }
  return {};
}

std::string lowerTrimmed(std::string_view s) { return asciiLower(trimSpace(s)); }

std::string_view stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// "a.b/16" style range containing ip.
std::optional<bool> cidrContains(std::string_view entry, const IPAddress& ip) {
  size_t slash = entry.find('/');
  auto net = parseIP(entry.substr(0, slash));
  std::string_view bitsText = entry.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  int maxBits = v4 ? 32 : 128;
  // The number must use up the whole text, so "8x" or an empty length is malformed; excluded
  // treats nullopt as no match.
  if (!net || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 ||
      bits > maxBits) {
    return std::nullopt;
  }
  if (v4) bits += 96;  // held IPv4-mapped
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if (((*net)[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; no port when there is none to split.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    // In "[::1]:8080" the bracket closes at 4 and the last colon is at 5, so the entry is split;
    // in "[::1]" the last colon lies inside the address and nothing is split.
    if (close == colon - 1) {
      host = entry.substr(1, close - 1);
      port = entry.substr(colon + 1);
    }
    return;
  }
  if (entry.find(':') != colon) return;  // a bare IPv6 address
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

// host must come without brackets and in lower case, as proxyFor passes it.
bool excluded(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::optional<IPAddress> ip = parseIP(host);
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string entry = lowerTrimmed(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && cidrContains(entry, *ip).value_or(false)) return true;
      continue;
    }
    std::string_view phost, pport;
    splitHostPort(entry, phost, pport);
    if (phost.empty()) continue;
    bool portMatches = pport.empty() || pport == port;
    if (auto pip = parseIP(phost)) {
      if (ip && *pip == *ip && portMatches) return true;
      continue;
    }
    // "example.com" covers itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    std::string_view domain = phost.starts_with("*.") ? phost.substr(1) : phost;
    bool coversItself = domain.front() != '.';
    // For "example.com" the suffix is ".example.com": "a.example.com" ends with it, "example.com"
    // equals it without the dot, and "notexample.com" does neither.
    std::string suffix;
    if (coversItself) suffix += '.';
    suffix += domain;
    bool matches = host.ends_with(suffix) ||
                   (coversItself && std::string_view(host) == std::string_view(suffix).substr(1));
    if (matches && portMatches) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return {envAny("HTTPS_PROXY", "https_proxy"), envAny("HTTP_PROXY", "http_proxy"),
          envAny("NO_PROXY", "no_proxy")};
}

bool alwaysDirect(std::string_view host) {
  std::string h = lowerTrimmed(stripBrackets(host));
  std::optional<IPAddress> ip = parseIP(h);
  return h == "localhost" || (ip && isLoopback(*ip));
}

std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     int port) {
  // The empty-string branch makes the whole expression a temporary copy, whose life the const
  // reference extends to the end of the function. scheme must match exactly, in lower case;
  // another one means a direct connection.
  const std::string& proxy = scheme == "https"  ? env.httpsProxy
                             : scheme == "http" ? env.httpProxy
                                                : std::string();
  if (proxy.empty()) return {};
  if (alwaysDirect(host)) return {};
  std::string h = lowerTrimmed(stripBrackets(host));
  if (excluded(env.noProxy, h, std::to_string(port))) return {};
  return proxy;
}

}  // namespace mervanto
