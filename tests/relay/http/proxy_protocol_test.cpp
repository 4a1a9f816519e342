// The PROXY protocol on the listener: v1 and v2 headers name the client,
// malformed or missing ones close the connection, the header has one short
// deadline, only trusted balancers may send one, and nothing after the
// header (an HTTP request, a TLS handshake) is lost.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <thread>

#include "http/raw_connection.h"
#include "relay/http/server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace mervanto::relay::test {
namespace {

// An HTTP edge whose endpoint answers with the client address it was given.
class EchoServer {
 public:
  EchoServer(http::Listen listen, http::ServerLimits limits = {}) {
    listen.host = "127.0.0.1";
    listen.proxyProtocol = true;
    // The balancer on loopback, and a proxy behind it.
    if (listen.trustedProxies.empty()) {
      listen.trustedProxies.add(*http::parseAddressRange("127.0.0.0/8"));
      listen.trustedProxies.add(*http::parseAddressRange("10.0.0.0/8"));
    }
    auto opened = http::Server::open(listen, limits, [](http::Request& req) {
      http::Response r;
      r.contentType = "text/plain";
      r.body = req.clientAddress;
      return r;
    });
    if (!opened) throw std::runtime_error(opened.error().message());
    server_ = std::move(*opened);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~EchoServer() { stop(); }
  void stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

std::string body(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A version 2 header: command (0 LOCAL, 1 PROXY), family and protocol byte,
// then the address block and extensions as given.
std::string v2(int command, int familyProtocol, const std::string& rest) {
  return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + bytes({0x20 | command, familyProtocol}) +
         bytes({static_cast<int>(rest.size() >> 8), static_cast<int>(rest.size() & 0xff)}) + rest;
}

const std::string kInet = bytes({203, 0, 113, 5, 192, 0, 2, 1, 0x12, 0x67, 0x01, 0xbb});
const std::string kInet6 =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5,
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x67, 0x01, 0xbb});
// PP2_TYPE_AUTHORITY, as a balancer that saw the TLS server name adds it.
const std::string kAuthority = bytes({0x02, 0x00, 0x0d}) + "relay.example";

TEST(ProxyProtocolTest, HeadersNameTheClientOrCloseTheConnection) {
  EchoServer server({});
  struct Case {
    std::string header;
    const char* client;  // nullptr: closed without a reply
    const char* why;
    std::string extra = "";  // more request headers
  };
  const Case cases[] = {
      {"PROXY TCP4 203.0.113.5 192.0.2.1 4711 443\r\n", "203.0.113.5", "v1 IPv4"},
      {"PROXY TCP6 2001:db8::5 2001:db8::1 4711 443\r\n", "2001:db8::5", "v1 IPv6"},
      {"PROXY UNKNOWN\r\n", "127.0.0.1", "v1 unknown: the balancer's own address"},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", "127.0.0.1", "v1 unknown with addresses"},
      {v2(1, 0x11, kInet), "203.0.113.5", "v2 IPv4"},
      {v2(1, 0x21, kInet6), "2001:db8::5", "v2 IPv6"},
      {v2(1, 0x11, kInet + kAuthority), "203.0.113.5", "v2 with an extension after the addresses"},
      {v2(0, 0x00, ""), "127.0.0.1", "v2 LOCAL, a health check"},
      {v2(0, 0x11, kInet), "127.0.0.1", "v2 LOCAL ignores its addresses"},
      {v2(1, 0x31, std::string(216, '\0')), "127.0.0.1", "v2 from a Unix socket"},
      {"PROXY TCP4 10.0.0.5 192.0.2.1 4711 443\r\n", "203.0.113.9",
       "a trusted source's X-Forwarded-For is followed", "X-Forwarded-For: 203.0.113.9\r\n"},
      {"", nullptr, "no header at all"},
      {"PROXY TCP4 2001:db8::5 192.0.2.1 4711 443\r\n", nullptr, "v1 TCP4 with an IPv6 address"},
      {"PROXY TCP6 203.0.113.5 192.0.2.1 4711 443\r\n", nullptr, "v1 TCP6 with IPv4 addresses"},
      {"PROXY TCP4 203.0.113.5 192.0.2.1 4711 443\n", nullptr, "v1 without CR"},
      {"PROXY TCP4 203.0.113.5 192.0.2.1 4711\r443\r\n", nullptr, "v1 with a CR inside"},
      {"PROXY TCP4 203.0.113.5 192.0.2.1 4711 65536\r\n", nullptr, "v1 port out of range"},
      {"PROXY TCP4 203.0.113.5  192.0.2.1 4711 443\r\n", nullptr, "v1 double space"},
      {"PROXY TCP4 203.0.113.5 192.0.2.1 4711\r\n", nullptr, "v1 missing a port"},
      {"PROXY UDP4 203.0.113.5 192.0.2.1 4711 443\r\n", nullptr, "v1 not TCP"},
      {"PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", nullptr, "v1 longer than 107 bytes"},
      {v2(1, 0x11, kInet).replace(12, 1, "\x11"), nullptr, "v2 header of version 1"},
      {v2(2, 0x11, kInet), nullptr, "v2 unknown command"},
      {v2(1, 0x11, kInet.substr(0, 8)), nullptr, "v2 IPv4 block cut short"},
      {v2(1, 0x21, kInet), nullptr, "v2 IPv6 block cut short"},
      {v2(1, 0x12, kInet), nullptr, "v2 for UDP"},
      {v2(1, 0x41, kInet), nullptr, "v2 unknown family"},
  };
  for (const Case& c : cases) {
    RawConnection conn(server.port());
    // The request follows in the same write: the header must be read
    // exactly, not one byte of the request with it.
    ASSERT_TRUE(conn.send(c.header + healthRequest(c.extra))) << c.why;
    std::string reply = conn.readReply();
    if (c.client) {
      EXPECT_EQ(replyStatus(reply), 200) << c.why;
      EXPECT_EQ(body(reply), c.client) << c.why;
    } else {
      EXPECT_EQ(reply, "") << c.why;
      EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(10))) << c.why;
    }
  }
}

TEST(ProxyProtocolTest, OneShortDeadlineForTheWholeHeader) {
  http::ServerLimits limits;
  limits.proxyHeaderDeadline = std::chrono::milliseconds(300);
  EchoServer server({}, limits);

  RawConnection silent(server.port());
  EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(10))) << "nothing sent";

  // After a first piece, a byte every 200 ms would keep a deadline per read
  // alive for ever; the header's one deadline ends the connection long
  // before it is complete.
  RawConnection trickle(server.port());
  std::string header = "PROXY TCP4 203.0.113.5 192.0.2.1 4711 443\r\n";
  ASSERT_TRUE(trickle.send(header.substr(0, 12)));
  bool closed = false;
  for (char c : header.substr(12)) {
    if (!trickle.send(std::string_view(&c, 1)) ||
        trickle.closedWithin(std::chrono::milliseconds(200))) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

// A connection still to send its header has asked for nothing: stopping
// the relay ends it at once rather than after the header's deadline or the
// stop's grace period.
TEST(ProxyProtocolTest, StopDoesNotWaitForAHeader) {
  http::ServerLimits limits;
  limits.proxyHeaderDeadline = std::chrono::seconds(60);
  limits.stopGrace = std::chrono::seconds(60);
  EchoServer server({}, limits);
  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.send("PROXY TCP4 203.0.113.5"));
  // Connections are accepted in order: once a later one is served, the
  // waiting one has its session.
  RawConnection later(server.port());
  ASSERT_TRUE(later.send("PROXY UNKNOWN\r\n" + healthRequest("Connection: close\r\n")));
  ASSERT_EQ(replyStatus(later.readReply()), 200);
  auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(waiting.closedWithin(std::chrono::seconds(10)));
}

TEST(ProxyProtocolTest, OnlyTrustedBalancersMaySendOne) {
  http::Listen listen;
  listen.trustedProxies.add(*http::parseAddressRange("127.0.0.2"));
  EchoServer server(listen);
  RawConnection trusted(server.port(), "127.0.0.2");
  ASSERT_TRUE(trusted.send("PROXY TCP4 203.0.113.5 192.0.2.1 4711 443\r\n" + healthRequest()));
  EXPECT_EQ(body(trusted.readReply()), "203.0.113.5");
  RawConnection stranger(server.port(), "127.0.0.3");
  stranger.send("PROXY TCP4 203.0.113.5 192.0.2.1 4711 443\r\n" + healthRequest());
  EXPECT_EQ(stranger.readReply(), "") << "anyone else could name any client";
}

// The per-address cap counts the client the header names: a balancer's
// connections are many clients.
TEST(ProxyProtocolTest, ConnectionCapsCountTheNamedClient) {
  http::ServerLimits limits;
  limits.maxPerAddress = 1;
  EchoServer server({}, limits);
  auto from = [](const char* client) {
    return fmt::format("PROXY TCP4 {} 192.0.2.1 4711 443\r\n", client) + healthRequest();
  };
  RawConnection first(server.port()), second(server.port()), other(server.port());
  ASSERT_TRUE(first.send(from("203.0.113.5")));
  EXPECT_EQ(replyStatus(first.readReply()), 200);
  ASSERT_TRUE(second.send(from("203.0.113.5")));
  EXPECT_EQ(replyStatus(second.readReply()), 503);
  ASSERT_TRUE(other.send(from("203.0.113.6")));
  EXPECT_EQ(replyStatus(other.readReply()), 200);
}

// The header comes before the TLS handshake, which must then go through
// with none of its bytes taken by the header's reader.
TEST(ProxyProtocolTest, TlsAfterTheHeader) {
  mervanto::test::TempDir dir;
  mervanto::test::TestCertificates certs(dir.path());
  ASSERT_TRUE(certs.made()) << certs.log();
  http::Listen listen;
  listen.tlsCert = certs.file("server.pem");
  listen.tlsKey = certs.file("server.key");
  EchoServer server(listen);
  for (const std::string& header :
       {std::string("PROXY TCP6 2001:db8::5 2001:db8::1 4711 443\r\n"), v2(1, 0x11, kInet)}) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(header));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), conn.fd());
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    std::string request = healthRequest("Connection: close\r\n");
    ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string reply;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(replyStatus(reply), 200);
    EXPECT_EQ(body(reply), header[0] == 'P' ? "2001:db8::5" : "203.0.113.5");
  }
}

}  // namespace
}  // namespace mervanto::relay::test
