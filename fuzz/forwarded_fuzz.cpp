// Who the client is behind trusted proxies: the first line is the peer's
// address, each further line one X-Forwarded-For header, and the whole
// input is also tried as a --trusted-proxy range. Besides the sanitizers'
// checks: an untrusted peer is always its own client, and the answer is
// always an address in its canonical text, never a piece of a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/forwarded.h"

namespace http = mervanto::relay::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)http::parseAddressRange(input);

  static const http::TrustedProxies trusted = [] {
    http::TrustedProxies t;
    for (const char* r : {"127.0.0.0/8", "10.0.0.0/8", "2001:db8::/32"}) {
      t.add(*http::parseAddressRange(r));
    }
    return t;
  }();
  auto newline = input.find('\n');
  std::string peer(input.substr(0, newline));
  std::vector<http::Header> headers;
  while (newline != std::string_view::npos) {
    input.remove_prefix(newline + 1);
    newline = input.find('\n');
    headers.push_back({"X-Forwarded-For", std::string(input.substr(0, newline))});
  }
  auto peerIp = mervanto::parseIP(peer);
  if (!peerIp) return 0;
  std::string client = http::clientAddress(peer, headers, trusted);
  auto clientIp = mervanto::parseIP(client);
  if (!clientIp || http::addressText(*clientIp) != client) std::abort();
  if (!trusted.trusts(*peerIp) && client != http::addressText(*peerIp)) std::abort();
  return 0;
}
