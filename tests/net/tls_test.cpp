// HTTPS: the server's certificate is always checked, against a CA that the
// user may name in the environment the way command-line HTTP tools take one.
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace mervanto {
namespace {

using test::TestServer;

// Shares one set of certificates among the tests of the suite through static members, so they are
// made once; each test starts its own server.
class TlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the certificates are written to its path; teardown deletes
    // them in the reverse order.
    dir_ = new test::TempDir();
    certs_ = new test::TestCertificates(dir_->path());
  }

  void SetUp() override {
    // Checked here because a fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(certs_->made()) << "openssl could not make the test certificates: "
                                << certs_->log();
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    certs_ = nullptr;
    dir_ = nullptr;
  }

  static std::string file(const char* name) { return certs_->file(name); }

  // The caller owns the returned server and puts it in a unique_ptr, whose destructor stops it.
  // The route is added before start().
  static TestServer* serve(const char* cert, const char* key) {
    auto* srv = new TestServer(std::make_unique<httplib::SSLServer>(file(cert).c_str(), file(key).c_str()));
    srv->http.Get("/api/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"max_ttl_hours": 72})", "application/json");
    });
    srv->start();
    return srv;
  }

  static test::TempDir* dir_;
  static test::TestCertificates* certs_;
};

test::TempDir* TlsTest::dir_ = nullptr;
test::TestCertificates* TlsTest::certs_ = nullptr;

TEST_F(TlsTest, CertificateFromTheNamedCAIsAccepted) {
  std::unique_ptr<TestServer> srv(serve("server.pem", "server.key"));
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(var);
    // Both variables are cleared before the one under test is set. That way the other cannot
    // supply the CA, and clearing later would wipe the value just set.
    test::ScopedEnv unsetBundle("CURL_CA_BUNDLE", std::nullopt);
    test::ScopedEnv unsetFile("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv ca(var, file("ca.pem"));
    auto client = newClient(srv->url());
    serverInfo info;
    auto r = client->call("GET", "/api/info", std::nullopt, into(info));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(info.MaxTTLHours, 72);
  }
}

TEST_F(TlsTest, UntrustedCertificatesAreRefused) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    std::optional<std::string> ca;
  };
  // The first case names a CA that did not sign the certificate. The second uses the pair accepted
  // in the test above, so only the missing CA can cause the refusal.
  for (const Case& c : {Case{"self-signed, test CA named", "self.pem", "self.key", file("ca.pem")},
                        Case{"test CA not named", "server.pem", "server.key", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> srv(serve(c.cert, c.key));
    // Cleared so that a value from the surrounding environment cannot name a CA and change the
    // outcome.
    test::ScopedEnv unsetFile("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv ca("CURL_CA_BUNDLE", c.ca);
    auto client = newClient(srv->url());
    auto r = client->call("GET", "/api/info");
    ASSERT_FALSE(r);
    // The prefix is compared exactly, while the cause after it only has to mention the
    // certificate.
    std::string prefix = "could not reach " + srv->url() + ": Get \"" + srv->url() + "/api/info\": ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace mervanto
