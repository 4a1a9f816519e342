// Who the client is behind trusted proxies: the X-Forwarded-For walk, the
// ranges an operator gives, and the limits that count by that address.
#include "relay/http/forwarded.h"

#include <gtest/gtest.h>

#include "http/raw_connection.h"
#include "relay_fixture.h"
#include "support/gpg_home.h"

namespace mervanto::relay::test {
namespace {

using http::Header;

// A range that does not parse marks the test as failed but is left out, so the run goes on with
// the ranges that did. EXPECT is used because gtest's ASSERT macros return without a value, which
// a function with a result cannot do.
http::TrustedProxies proxies(std::initializer_list<const char*> ranges) {
  http::TrustedProxies t;
  for (const char* r : ranges) {
    auto range = http::parseAddressRange(r);
    EXPECT_TRUE(range) << r;
    if (range) t.add(*range);
  }
  return t;
}

TEST(ForwardedTest, ClientIsTheRightMostUntrustedAddress) {
  // The /48 fixes the first three groups, so 2001:db8:1::10 is a proxy, while 2001:db8:2::1 and
  // 2001:db8:ffff::1 differ in the third group and are not.
  const auto trusted = proxies({"127.0.0.1", "10.0.0.0/8", "2001:db8:1::/48"});
  struct Case {
    const char* peer;
    std::vector<Header> headers;
    const char* client;
    const char* why;
  };
  const Case cases[] = {
      {"198.51.100.7", {}, "198.51.100.7", "a direct client"},
      {"198.51.100.7", {{"X-Forwarded-For", "203.0.113.5"}}, "198.51.100.7",
       "a forged header from an untrusted peer is ignored"},
      {"2001:db8:2::1", {{"X-Forwarded-For", "203.0.113.5"}}, "2001:db8:2::1",
       "an IPv6 peer just outside the trusted /48"},
      {"127.0.0.1", {}, "127.0.0.1", "the proxy itself, with no header"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5", "one hop"},
      {"127.0.0.1", {{"x-forwarded-for", "203.0.113.5"}}, "203.0.113.5", "any case of the name"},
      {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.5"}}, "203.0.113.5",
       "what the client wrote before the proxy's entry is not believed"},
      {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.5, 10.1.2.3"}}, "203.0.113.5",
       "two trusted hops"},
      {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "203.0.113.5, 10.0.0.9"}},
       "203.0.113.5", "several headers are one list in their order"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1",
       "every hop trusted: the left-most"},
      {"127.0.0.1", {{"X-Forwarded-For", " , 203.0.113.5 ,"}}, "203.0.113.5", "empty entries"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5:4711"}}, "203.0.113.5", "IPv4 with port"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:DB8:FFFF::0001]:4711"}}, "2001:db8:ffff::1",
       "bracketed IPv6 with port, written canonically"},
      {"2001:db8:1::10", {{"X-Forwarded-For", "2001:db8:ffff:0:0:0:0:1"}}, "2001:db8:ffff::1",
       "an IPv6 proxy and client"},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "::ffff:203.0.113.5"}}, "203.0.113.5",
       "IPv4-mapped peer and entry are IPv4"},
      {"127.0.0.1", {{"X-Forwarded-For", "garbage, 203.0.113.5"}}, "203.0.113.5",
       "junk left of the client does not matter"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5, unknown"}}, "127.0.0.1",
       "junk from a trusted hop: the last trusted address"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5, unknown, 10.0.0.3"}}, "10.0.0.3",
       "junk two hops in: the hop that passed it on"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5 6.6.6.6"}}, "127.0.0.1", "no comma"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.05"}}, "127.0.0.1", "a leading zero"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:db8::1"}}, "127.0.0.1", "an unclosed bracket"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:db8::1]x"}}, "127.0.0.1", "junk after a bracket"},
      {"127.0.0.1", {{"X-Forwarded-For", "fe80::1%eth0"}}, "127.0.0.1", "a zone"},
  };
  for (const Case& c : cases) {
    // The comparison is of text, so the expected client must be in canonical form: lower case,
    // zeros shortened, and IPv4-mapped addresses as plain IPv4.
    EXPECT_EQ(http::clientAddress(c.peer, c.headers, trusted), c.client) << c.why;
  }
  EXPECT_EQ(http::clientAddress("127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, {}),
            "127.0.0.1")
      << "nobody is trusted without --trusted-proxy";
}

TEST(ForwardedTest, TrustedRanges) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},   {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  {"192.168.4.0/22", "192.168.7.1", true},
      {"192.168.4.0/22", "192.168.8.1", false}, {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.5", true},       {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},            {"::/0", "203.0.113.5", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},                     {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const Case& c : cases) {
    auto r = http::parseAddressRange(c.range);
    // This must be an ASSERT, since the next line dereferences the range.
    ASSERT_TRUE(r) << c.range << ": " << r.error().message();
    // The result of parseIP is dereferenced unchecked, so a row added to the table needs a valid
    // address.
    EXPECT_EQ(r->contains(*parseIP(c.address)), c.inside) << c.range << " " << c.address;
  }
  struct Bad {
    const char* range;
    const char* message;
  };
  const Bad bad[] = {
      {"10.0.0.1/8", "--trusted-proxy \"10.0.0.1/8\" has address bits set past its prefix length"},
      {"10.0.0.0/33", "--trusted-proxy \"10.0.0.0/33\": the prefix length must be 0 to 32"},
      {"2001:db8::/129", "--trusted-proxy \"2001:db8::/129\": the prefix length must be 0 to 128"},
      {"10.0.0.0/", "--trusted-proxy \"10.0.0.0/\": the prefix length must be 0 to 32"},
      {"10.0.0.0/+8", "--trusted-proxy \"10.0.0.0/+8\": the prefix length must be 0 to 32"},
      {"proxy.internal", "--trusted-proxy \"proxy.internal\" is not an IP address or ADDRESS/BITS range"},
  };
  for (const Bad& b : bad) {
    auto r = http::parseAddressRange(b.range);
    ASSERT_FALSE(r) << b.range;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// Registers one email with the given X-Forwarded-For value. The callers look only at whether the
// status is 429, so a registration refused for another reason still counts as not throttled.
Answer registerFrom(httplib::Client& http, const std::string& email, const std::string& key,
                    const std::string& forwardedFor) {
  httplib::Headers headers = {{"X-Forwarded-For", forwardedFor}};
  Json body = {{"email", email}, {"public_key", key}};
  return answer(http.Post("/api/register", headers, body.dump(), "application/json"));
}

// The registration limit per address counts the clients a trusted proxy
// names apart, and a forged header from anyone else changes nothing.
TEST(ForwardedTest, ThrottlesCountTheForwardedClient) {
  mervanto::test::GpgHome gpg;
  std::string key = gpg.generate("alice@example.com").publicKey;
  RelayConfig config;
  // With a limit of one, a client's first attempt uses up its allowance and its second must get
  // 429, so one request is enough to show which address was counted.
  config.throttles.registerPerAddress = 1;

  mervanto::test::TempDir direct;
  RunningRelay plain(direct.path(), config);
  httplib::Client toPlain = plain.client();
  EXPECT_NE(registerFrom(toPlain, "a@example.com", key, "198.51.100.1").status, 429);
  // The email and the forwarded address both differ from the first attempt; what the two share is
  // the peer address, so a 429 here means the peer was counted.
  EXPECT_EQ(registerFrom(toPlain, "b@example.com", key, "198.51.100.2").status, 429)
      << "without --trusted-proxy the header is the client's own claim";

  // The second relay differs in its trusted proxies and has its own directory, so the attempts
  // made on the first one do not weigh on it.
  config.trustedProxies = proxies({"127.0.0.0/8"});
  mervanto::test::TempDir behind;
  RunningRelay proxied(behind.path(), config);
  httplib::Client toProxied = proxied.client();
  EXPECT_NE(registerFrom(toProxied, "a@example.com", key, "198.51.100.1").status, 429);
  EXPECT_NE(registerFrom(toProxied, "b@example.com", key, "198.51.100.2").status, 429);
  EXPECT_EQ(registerFrom(toProxied, "c@example.com", key, "198.51.100.2").status, 429);
  EXPECT_EQ(registerFrom(toProxied, "d@example.com", key, "6.6.6.6, 198.51.100.1").status, 429)
      << "a client cannot escape its limit by writing the header itself";
}

// A proxy's connections carry many clients: the per-address cap would
// otherwise let only that many people in at once.
TEST(ForwardedTest, TrustedProxyConnectionsAreNotCappedPerAddress) {
  // The same steps run with and without trust, so the differing status of the second connection
  // can come only from the trusted range.
  for (bool trusted : {false, true}) {
    RelayConfig config;
    config.maxConnectionsPerAddress = 1;
    if (trusted) config.trustedProxies = proxies({"127.0.0.2"});
    mervanto::test::TempDir dir;
    RunningRelay relay(dir.path(), config);
    // Both connections stay open to the end of the loop body, and healthRequest() does not ask for
    // a close, so the first still holds the address's only place when the second asks.
    RawConnection first(relay.port(), "127.0.0.2"), second(relay.port(), "127.0.0.2");
    ASSERT_TRUE(first.send(healthRequest()));
    EXPECT_EQ(replyStatus(first.readReply()), 200);
    ASSERT_TRUE(second.send(healthRequest()));
    EXPECT_EQ(replyStatus(second.readReply()), trusted ? 200 : 503) << "trusted: " << trusted;
    // Another address still has its own place.
    RawConnection other(relay.port(), "127.0.0.3");
    ASSERT_TRUE(other.send(healthRequest()));
    EXPECT_EQ(replyStatus(other.readReply()), 200);
  }
}

}  // namespace
}  // namespace mervanto::relay::test
