#pragma once
// Choosing a proxy from the environment: HTTPS_PROXY for https requests,
// HTTP_PROXY for http ones (each also in lower case, the upper-case form
// first), NO_PROXY naming hosts to reach directly. Loopback hosts are always
// reached directly.
#include <string>
#include <string_view>

namespace mervanto {

struct ProxyEnv {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static ProxyEnv fromEnvironment();
};

// Whether a host is always reached directly whatever the settings say:
// localhost and loopback addresses. host may carry IPv6 brackets.
bool alwaysDirect(std::string_view host);

// The proxy URL for a request to scheme://host:port, or empty for a direct
// connection. host may carry IPv6 brackets; letter case does not matter.
//
// NO_PROXY is a comma-separated list: "*" for every host; an IP address or a
// CIDR range; a domain, which also covers its subdomains ("example.com"), or
// only its subdomains when written with a leading "." or "*."; any entry but a
// range may add ":port" to apply to that port alone.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);

}  // namespace mervanto
