#pragma once
// The PROXY protocol header (version 1, a text line, and version 2, binary)
// that TCP load balancers send first on each connection to say whom they
// relay. It comes before TLS, and the relay must not read one byte past it:
// what follows is the client's TLS handshake or HTTP request. So the parser
// is given everything read so far and says how many bytes may be read next
// without passing the header's end.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/ip.h"

namespace mervanto::relay::http {

struct ProxyHeader {
  enum class Step { more, done, bad };
  Step step = Step::more;
  size_t more = 0;  // more: read exactly this many bytes, then ask again
  // done: the client's address; none when the header speaks for the
  // balancer's own connection (v2 LOCAL, v1 UNKNOWN, a Unix socket), whose
  // address is then the peer's.
  std::optional<IPAddress> source;
  std::string problem;  // bad: what is wrong, for the log
};

ProxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace mervanto::relay::http
