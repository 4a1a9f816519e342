// HTTPS: the server's certificate is always checked, against a CA that the
// user may name in the environment the way command-line HTTP tools take one.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/client.h"
#include "net/test_server.h"
#include "support/command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace mervanto {
namespace {

using test::TestServer;

// Runs HTTPS servers with certificates made for the suite and calls them through clients whose CA
// variables differ from case to case. The suite makes one temporary folder and one set of
// certificates, and the tests share them through static pointers; serve() turns a certificate and
// key into a running server. A test sets its variables before it makes the client. Refusals must
// mention the certificate, and this hint must end the message only where naming a CA could help.
constexpr std::string_view kHint =
    "; if the relay uses a private CA, name its certificate file in CURL_CA_BUNDLE (or "
    "SSL_CERT_FILE) or a folder of CA certificates in SSL_CERT_DIR";

class TlsTest : public testing::Test {
 protected:
  // The folder comes first because the certificates are written into it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    certs_ = new test::TestCertificates(dir_->path());
  }

  // A fatal failure here makes gtest skip the test body, so the tests can rely on the certificate
  // files being there.
  void SetUp() override {
    ASSERT_TRUE(certs_->made()) << "openssl could not make the test certificates: "
                                << certs_->log();
  }
  // Deletes in reverse order of creation, the certificates before the folder they were made in.
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    certs_ = nullptr;
    dir_ = nullptr;
  }

  static std::string file(const char* name) { return certs_->file(name); }

  // The caller owns the returned server, which is already started so that url() has its port.
  static TestServer* serve(const char* cert, const char* key) {
    // The strings from file() live until the end of this statement, so the pointers stay valid
    // while SSLServer is constructed.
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
    // Both names are cleared before one is set again; the other order would wipe out the CA just
    // named, and without clearing, the two variables could hide each other.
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
  // The first server's certificate was not issued by the named CA; the second one's was, but its
  // CA is not named. Both must fail alike.
  for (const Case& c : {Case{"self-signed, test CA named", "self.pem", "self.key", file("ca.pem")},
                        Case{"test CA not named", "server.pem", "server.key", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> srv(serve(c.cert, c.key));
    test::ScopedEnv unsetFile("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv ca("CURL_CA_BUNDLE", c.ca);
    auto client = newClient(srv->url());
    auto r = client->call("GET", "/api/info");
    ASSERT_FALSE(r);
    // Only the start, the word "certificate" and the closing hint are fixed; the rest of the
    // message is left open.
    std::string prefix = "could not reach " + srv->url() + ": Get \"" + srv->url() + "/api/info\": ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(kHint)) << r.error().message();
  }
}

// A certificate for another name is not cured by naming a CA: no hint.
TEST_F(TlsTest, OtherCertificateFailuresGiveNoCAHint) {
  std::unique_ptr<TestServer> srv(serve("server.pem", "server.key"));
  test::ScopedEnv env("CURL_CA_BUNDLE", file("ca.pem"));
  std::string url = srv->url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto r = newClient(url)->call("GET", "/api/info");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("CURL_CA_BUNDLE"), std::string::npos) << r.error().message();
}

// Which of the variables a user may name a CA in counts when several are
// set: CURL_CA_BUNDLE wins over SSL_CERT_FILE (an empty one counts as
// unset), and a folder in SSL_CERT_DIR is trusted beside whichever file
// that is.
TEST_F(TlsTest, WhichCAVariableWins) {
  std::unique_ptr<TestServer> srv(serve("server.pem", "server.key"));
  // The test CA under its hash name, as `openssl rehash` lays a folder out.
  std::filesystem::path caDir = dir_->path() / "ca-dir", emptyDir = dir_->path() / "empty-dir";
  std::filesystem::create_directories(caDir);
  std::filesystem::create_directories(emptyDir);
  // OpenSSL finds a CA in a folder by a file name made from the hash of its subject, so the hash
  // is asked for here.
  auto hash = test::runCommand({"openssl", "x509", "-hash", "-noout", "-in", file("ca.pem")});
  ASSERT_EQ(hash.status, 0) << hash.err;
  // Cuts the output at its line end, so "1a2b3c4d\n" gives the file name 1a2b3c4d.0.
  std::filesystem::copy_file(file("ca.pem"), caDir / (hash.out.substr(0, hash.out.find('\n')) + ".0"));

  // The self-signed certificate serves as a readable CA file that did not issue the server's
  // certificate.
  const std::string ca = file("ca.pem"), other = file("self.pem");
  using Value = std::optional<std::string>;
  // An empty optional leaves the variable unset, while an empty string sets it to nothing; the
  // table needs both.
  struct Case {
    Value bundle, certFile, certDir;
    bool trusted;
    const char* why;
  };
  const Case cases[] = {
      {ca, {}, {}, true, "CURL_CA_BUNDLE alone"},
      {{}, ca, {}, true, "SSL_CERT_FILE alone"},
      {{}, {}, caDir.string(), true, "SSL_CERT_DIR alone"},
      {ca, other, {}, true, "CURL_CA_BUNDLE wins over SSL_CERT_FILE"},
      {other, ca, {}, false, "SSL_CERT_FILE is not read when CURL_CA_BUNDLE is set"},
      {"", ca, {}, true, "an empty CURL_CA_BUNDLE counts as unset"},
      {other, {}, caDir.string(), true, "the folder is trusted beside CURL_CA_BUNDLE's file"},
      {{}, other, caDir.string(), true, "the folder is trusted beside SSL_CERT_FILE's file"},
      {ca, {}, emptyDir.string(), true, "an empty folder takes nothing from the file"},
      {other, {}, emptyDir.string(), false, "neither names the test CA"},
      {{}, {}, {}, false, "none: the system's CAs only"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    for (auto [name, value] : {std::pair{"CURL_CA_BUNDLE", c.bundle},
                               std::pair{"SSL_CERT_FILE", c.certFile},
                               std::pair{"SSL_CERT_DIR", c.certDir}}) {
      // Each row sets or unsets all three variables, so neither the previous row nor the user's
      // own environment decides the outcome.
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
    auto r = newClient(srv->url())->call("GET", "/api/info");
    EXPECT_EQ(r.has_value(), c.trusted) << c.why << (r ? "" : ": " + r.error().message());
  }
}

}  // namespace
}  // namespace mervanto
