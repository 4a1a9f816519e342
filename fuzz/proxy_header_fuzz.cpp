// The PROXY protocol header as the relay's listener reads it: piece by
// piece, each piece exactly as long as the parser asked for, from a
// connection's first bytes. Besides the sanitizers' checks: the parser never
// asks for nothing, and a header it accepts ends where the protocol says
// (a version 1 line at its first CRLF, at most 107 bytes; version 2 at 16
// bytes plus its length), so no byte after it is ever taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/http/proxy_header.h"

using mervanto::relay::http::parseProxyHeader;
using mervanto::relay::http::ProxyHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string read;
  for (;;) {
    ProxyHeader h = parseProxyHeader(read);
    if (h.step == ProxyHeader::Step::bad) return 0;
    if (h.step == ProxyHeader::Step::more) {
      if (h.more == 0) std::abort();
      if (read.size() + h.more > input.size()) return 0;  // the connection would wait
      read.append(input.substr(read.size(), h.more));
      continue;
    }
    if (read[0] == 'P') {
      if (read.size() > 107 || read.find('\n') != read.size() - 1 || read[read.size() - 2] != '\r') {
        std::abort();
      }
    } else {
      size_t length = static_cast<size_t>(static_cast<uint8_t>(read[14])) << 8 |
                      static_cast<uint8_t>(read[15]);
      if (read.size() != 16 + length) std::abort();
    }
    return 0;
  }
}
