// Which proxy a request goes through, and that the client really uses it.
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/proxy.h"
#include "net/test_server.h"
#include "support/scoped_env.h"

namespace mervanto {
namespace {

// Checks proxy choice in three stages: proxyFor alone on hand-built ProxyEnv values, then
// ProxyEnv::fromEnvironment on real variables, then a client whose requests a local TestServer
// records. The last stage uses that server first as the proxy and then as the target, and tells
// the two apart by the request target it received. The environment is arranged before
// fromEnvironment or newClient runs and stays in place until the call has returned.
TEST(ProxyTest, ChoiceFollowsSchemeLoopbackAndNoProxy) {
  struct Case {
    const char* noProxy;
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  };
  // The two proxies differ in host and port, so a result shows which variable it came from; an
  // empty result means a direct connection.
  const char* hp = "http://hp:1";
  const char* sp = "http://sp:2";
  for (const Case& c : {
           Case{"", "https", "relay.example", 443, sp},
           Case{"", "http", "relay.example", 80, hp},
           Case{"", "ftp", "relay.example", 21, ""},
           // Loopback never goes through a proxy, whatever NO_PROXY says.
           Case{"", "http", "localhost", 8080, ""},
           Case{"", "http", "LocalHost", 8080, ""},
           Case{"", "http", "127.8.9.10", 80, ""},
           Case{"", "http", "[::1]", 80, ""},
           Case{"", "http", "::ffff:127.0.0.1", 80, ""},
           Case{"", "http", "10.0.0.1", 80, hp},
           Case{"*", "https", "relay.example", 443, ""},
           Case{"example", "https", "relay.example", 443, ""},  // a suffix of whole labels
           Case{"lay.example", "https", "relay.example", 443, sp},
           Case{"relay.example", "https", "relay.example", 443, ""},
           Case{"relay.example", "https", "a.relay.example", 443, ""},
           Case{"relay.example", "https", "notrelay.example", 443, sp},
           Case{".relay.example", "https", "relay.example", 443, sp},
           Case{".relay.example", "https", "a.relay.example", 443, ""},
           Case{"*.relay.example", "https", "a.relay.example", 443, ""},
           Case{"*.relay.example", "https", "relay.example", 443, sp},
           Case{" other.org , RELAY.example ", "https", "relay.example", 443, ""},
           Case{"relay.example:8443", "https", "relay.example", 443, sp},
           Case{"relay.example:8443", "https", "relay.example", 8443, ""},
           Case{"10.0.0.0/8", "http", "10.2.3.4", 80, ""},
           Case{"10.0.0.0/8", "http", "11.2.3.4", 80, hp},
           Case{"10.0.0.0/8", "http", "ten.example", 80, hp},
           Case{"fd00::/8", "http", "[fd12::1]", 80, ""},
           Case{"192.168.1.5", "http", "192.168.1.5", 80, ""},
           Case{"192.168.1.5:81", "http", "192.168.1.5", 80, hp},
           Case{"[fd12::1]:80", "http", "[fd12::1]", 80, ""},
       }) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.scheme + "://" + c.host);
    // Both proxies are set in every row, so an empty result comes from the scheme, the host or
    // noProxy. For example, relay.example:8443 leaves port 443 on sp but makes port 8443 direct.
    ProxyEnv env{.httpsProxy = sp, .httpProxy = hp, .noProxy = c.noProxy};
    EXPECT_EQ(proxyFor(env, c.scheme, c.host, c.port), c.want);
  }
  EXPECT_EQ(proxyFor(ProxyEnv{.httpsProxy = "", .httpProxy = hp, .noProxy = ""}, "https", "r.example", 443),
            "")
      << "https requests never fall back to HTTP_PROXY";
}

TEST(ProxyTest, UpperCaseVariableWinsOverLowerCase) {
  test::ScopedEnv a("HTTPS_PROXY", "http://upper:1");
  test::ScopedEnv b("https_proxy", "http://lower:1");
  // With the upper-case name unset, the lower-case one must supply the value; the same holds for
  // NO_PROXY below.
  test::ScopedEnv c("HTTP_PROXY", std::nullopt);
  test::ScopedEnv d("http_proxy", "http://lower:2");
  test::ScopedEnv e("NO_PROXY", std::nullopt);
  test::ScopedEnv f("no_proxy", "x.example");
  ProxyEnv env = ProxyEnv::fromEnvironment();
  EXPECT_EQ(env.httpsProxy, "http://upper:1");
  EXPECT_EQ(env.httpProxy, "http://lower:2");
  EXPECT_EQ(env.noProxy, "x.example");
}

TEST(ProxyTest, RequestsGoThroughTheProxyExceptToLoopback) {
  test::TestServer proxy;
  std::string target, host;
  // A client sends a proxy the absolute URL as its request target, but sends an origin server only
  // the path, so recording the raw target shows which role this server played.
  proxy.http.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    host = req.get_header_value("Host");
    res.set_content("{}", "application/json");
  });
  proxy.start();

  test::ScopedEnv lower("http_proxy", std::nullopt);
  test::ScopedEnv none("NO_PROXY", std::nullopt);
  test::ScopedEnv noneLower("no_proxy", std::nullopt);
  {
    test::ScopedEnv via("HTTP_PROXY", proxy.url());
    // Names under .example are reserved and lead to no real host, so the call can succeed only by
    // way of the proxy.
    auto client = newClient("http://relay.example");
    auto r = client->call("GET", "/api/info");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(target, "http://relay.example/api/info");
    EXPECT_EQ(host, "relay.example");
  }
  {
    // A proxy that does not exist is never tried for a loopback server.
    test::ScopedEnv via("HTTP_PROXY", "http://127.0.0.1:1");
    auto client = newClient(proxy.url());
    // Emptied so that the check below sees only what the direct request brought.
    target.clear();
    auto r = client->call("GET", "/api/info");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(target, "/api/info");
  }
}

}  // namespace
}  // namespace mervanto
