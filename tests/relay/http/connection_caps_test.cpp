// The caps on open connections count a client as its IPv4 address, however
// written, or as its IPv6 /64, and give a place back when a connection ends.
#include "relay/http/connection_caps.h"

#include <gtest/gtest.h>

#include <vector>

namespace mervanto::relay::http {
namespace {

TEST(ConnectionCaps, AClientIsItsIPv4AddressOrItsSlash64) {
  ServerLimits limits;
  limits.maxPerAddress = 2;
  limits.workers = 1;
  Server::State s(limits, {});
  struct Case {
    std::vector<std::string> oneClient;  // the last one is past the cap
    std::string neighbour;               // another client beside it
  };
  const Case cases[] = {
      {{"198.51.100.7", "::ffff:198.51.100.7", "198.51.100.7"}, "198.51.100.8"},
      {{"2001:db8:7:1::1", "2001:db8:7:1:ffff:ffff:ffff:fffe", "2001:db8:7:1::1:0"},
       "2001:db8:7:2::1"},
  };
  for (const Case& c : cases) {
    Admission first = admit(s, c.oneClient[0]);
    Admission second = admit(s, c.oneClient[1]);
    ASSERT_TRUE(first.slot && second.slot) << c.oneClient[1];
    Admission third = admit(s, c.oneClient[2]);
    ASSERT_FALSE(third.slot) << c.oneClient[2];
    EXPECT_EQ(third.refusal, "too many connections from your address; try again shortly");
    EXPECT_TRUE(admit(s, c.neighbour).slot) << c.neighbour;
    // A connection that ends gives its place back.
    first.slot.reset();
    EXPECT_TRUE(admit(s, c.oneClient[2]).slot) << c.oneClient[2];
  }
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.connections, 0);
  EXPECT_TRUE(s.perAddress.empty());
}

}  // namespace
}  // namespace mervanto::relay::http
