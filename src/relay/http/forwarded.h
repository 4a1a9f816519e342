#pragma once
// Who the client is when the relay stands behind reverse proxies. A proxy
// appends the address it saw to X-Forwarded-For, and everything to the left
// of that entry may have been written by the client. So the client is found
// by walking the list from the right through the proxies the operator
// trusts (--trusted-proxy) and stopping at the first address that is not
// one of them. For a connection from anyone else the header is ignored:
// any client can send one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "relay/http/message.h"

namespace mervanto::relay::http {

// A block of addresses, like 10.0.0.0/8 or 2001:db8::/32, or one address.
// An IPv4 block holds IPv4 addresses (also when they come IPv4-mapped), an
// IPv6 block only IPv6 ones.
struct AddressRange {
  IPAddress base{};
  int bits = 0;  // of the 128 of the IPv6 form (an IPv4 /8 is 104)

  bool contains(const IPAddress& ip) const;
};

// "ADDRESS" or "ADDRESS/BITS"; bits set past the prefix are refused, since
// they usually mean a typo in the range.
Result<AddressRange> parseAddressRange(std::string_view text);

class TrustedProxies {
 public:
  void add(const AddressRange& range) { ranges_.push_back(range); }
  bool empty() const { return ranges_.empty(); }
  bool trusts(const IPAddress& ip) const;
  // False for text that is not an address.
  bool trusts(std::string_view address) const;

 private:
  std::vector<AddressRange> ranges_;
};

// The address as the log and the limits show it: dotted IPv4 (also for an
// IPv4-mapped address), canonical IPv6.
std::string addressText(const IPAddress& ip);

// The client's address for a request with these headers that came over a
// connection from peer (the TCP peer, or the source a PROXY header named).
// An X-Forwarded-For entry that is not an address ends the walk: the client
// is then the last trusted hop reached, the nearest address known to be real.
std::string clientAddress(std::string_view peer, const std::vector<Header>& headers,
                          const TrustedProxies& trusted);

}  // namespace mervanto::relay::http
