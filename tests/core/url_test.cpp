/*
 * Tables of inputs and expected results drive the URL parser and the IP helpers, which tell
 * loopback addresses and turn a client's address into the key it is counted under. A loop feeds
 * the rows of a table through the function under test and prints the input on a mismatch, so the
 * failing row can be found. The parsers return either a value or none, so success is settled
 * before a result is read. The tests share no state and may run in any order.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include "core/ip.h"

namespace mervanto {
namespace {

TEST(URL, SplitsTheParts) {
  struct Case {
    const char* in;
    // Expected in lower case, so HTTPS gives https, while the host keeps the case it was written
    // in.
    const char* scheme;
    // Keeps the port and an IPv6 literal's brackets but drops user:pw@. From [::1]:80, hostname()
    // gives ::1 and port() gives 80.
    const char* host;
    const char* hostname;
    const char* port;
    // Decoded, without query or fragment. Text with no scheme is all path, but https:opaque leaves
    // the path empty.
    const char* path;
  } cases[] = {
      {"HTTPS://Example.COM:8443/a/b?q=1#frag", "https", "Example.COM:8443", "Example.COM", "8443",
       "/a/b"},
      {"http://user:pw@host", "http", "host", "host", "", ""},
      {"http://[::1]:80/", "http", "[::1]:80", "::1", "80", "/"},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%eth0]", "fe80::1%eth0", "", "/"},
      {"https://h%C3%A9st", "https", "h\xc3\xa9st", "h\xc3\xa9st", "", ""},
      {"https://host:", "https", "host:", "host", "", ""},
      {"example.com", "", "", "", "", "example.com"},
      {"https:opaque", "https", "", "", "", ""},
      {"/p%20q", "", "", "", "", "/p q"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(URL, RefusesMalformedAddresses) {
  // In a host, %41 is refused because it escapes an ASCII character; the %C3%A9 accepted above is
  // not ASCII.
  for (const char* bad : {"://x", "https://ho st", "https://host:80x", "https://[::1",
                          "https://[::1]x", "https://h%41", "https://h%zz", "http://a b@c",
                          "https://x/%", "https://x\n", "1http://x"}) {
    // "1http://x" has no scheme: its first segment holds a colon.
    EXPECT_FALSE(parseURL(bad)) << bad;
  }
}

TEST(URL, RedactsPasswordsAndEscapesSegments) {
  EXPECT_EQ(parseURL("https://u:secret@h/p?q#f")->redacted(), "https://u:xxxxx@h/p?q#f");
  EXPECT_EQ(parseURL("https://u@h/p")->redacted(), "https://u@h/p");
  EXPECT_EQ(pathEscape("a.b+c@d.org"), "a.b+c@d.org");
  // Escaping goes byte by byte with upper-case digits, so a two-byte character becomes %C3%A9. The
  // slash must become %2F, or the value would split into two segments.
  EXPECT_EQ(pathEscape("a/b c?d;e,f%\xc3\xa9"), "a%2Fb%20c%3Fd%3Be%2Cf%25%C3%A9");
}

TEST(IP, ParsesLiteralsAndTellsLoopback) {
  struct Case {
    const char* in;
    bool valid;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.3.4", true, true},
      {"128.0.0.1", true, false},
      {"10.0.0.1", true, false},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:7f00:1", true, true},
      {"::ffff:10.0.0.1", true, false},
      {"::", true, false},
      {"fe80::1", true, false},
      {"1:2:3:4:5:6:7:8", true, false},
      {"127.0.0.01", false, false},
      {"127.0.0", false, false},
      {"256.0.0.1", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1::2::3", false, false},
      {"::1%eth0", false, false},
      {"12345::", false, false},
      {"localhost", false, false},
      {"1:2:3:4:5:6:7::", true, false},
      {"1:2:3:4:5:6:7:8::", false, false},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.in);
    EXPECT_EQ(ip.has_value(), c.valid) << c.in;
    // Rows that must not parse never reach the loopback check, so their last field has no effect.
    if (ip) {
      EXPECT_EQ(isLoopback(*ip), c.loopback) << c.in;
    }
  }
}

TEST(IP, ClientKeysCountIPv4AsItselfAndIPv6ByItsSlash64) {
  struct Case {
    const char* address;
    // IPv4 mapped into IPv6 counts as IPv4: cb00:7107 is cb=203, 00=0, 71=113, 07=7. Other IPv6
    // keeps its first four groups, without leading zeros or a zone, so ::1 gives 0:0:0:0::/64.
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:cb00:7107", "203.0.113.7"},
      // One /64, however the rest is written.
      {"2001:db8:a:b::1", "2001:db8:a:b::/64"},
      {"2001:0DB8:000a:000b:ffff:ffff:ffff:ffff", "2001:db8:a:b::/64"},
      {"2001:db8:a:b:1:2:3:4%eth0", "2001:db8:a:b::/64"},
      {"2001:db8:a:c::1", "2001:db8:a:c::/64"},
      {"::1", "0:0:0:0::/64"},
      // Not an address: kept as it is, so it still counts as one client.
      {"?", "?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace mervanto
