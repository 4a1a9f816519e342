// A renewed certificate reaches a running relay with SIGHUP: connections
// made after it see the new certificate, one that was open keeps working,
// and files that can't be used leave the certificate in use in place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/eventually.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace mervanto::test {
namespace {

namespace fs = std::filesystem;

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string fingerprintOfFile(const std::string& pem) {
  FILE* f = fopen(pem.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!cert) return "";
  std::string fp = fingerprint(cert);
  X509_free(cert);
  return fp;
}

// One TLS connection that sends GET requests and reads their replies; no
// verification: the test looks at which certificate it was shown.
class TlsConnection {
 public:
  explicit TlsConnection(int port) : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) ssl_.reset();
  }
  ~TlsConnection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ssl_ != nullptr; }

  std::string peerFingerprint() const {
    if (!ssl_) return "";
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    if (!cert) return "";
    std::string fp = fingerprint(cert);
    X509_free(cert);
    return fp;
  }

  // The status line of the reply to GET path, read to the end of its body
  // so the connection can carry the next request.
  std::string get(const std::string& path) {
    if (!ssl_) return "no connection";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl_.get(), req.data(), static_cast<int>(req.size())) <= 0) return "write failed";
    std::string got;
    char buf[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + length) return got.substr(0, got.find("\r\n"));
      }
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) return "read failed after: " + got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  int fd_ = -1;
};

TEST(TlsReload, SighupServesTheNewCertificateAndKeepsOpenConnections) {
  TempDir dir, certDir;
  TestCertificates certs(certDir.path());
  ASSERT_TRUE(certs.made()) << certs.log();
  // The relay reads its files from where a renewal would put them.
  fs::path cert = dir / "live.pem", key = dir / "live.key";
  fs::copy_file(certs.file("server.pem"), cert);
  fs::copy_file(certs.file("server.key"), key);
  const std::string first = fingerprintOfFile(certs.file("server.pem"));
  const std::string renewed = fingerprintOfFile(certs.file("self.pem"));
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, renewed);

  RelayProcess relay(dir.path(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
  TlsConnection open(relay.port());
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.peerFingerprint(), first);
  EXPECT_EQ(open.get("/api/info"), "HTTP/1.1 200 OK");

  auto reloadsSeen = [&] {
    std::string log = relay.log();
    size_t n = 0;
    for (size_t at = log.find("TLS certificate"); at != std::string::npos;
         at = log.find("TLS certificate", at + 1)) {
      ++n;
    }
    return n;
  };
  fs::copy_file(certs.file("self.pem"), cert, fs::copy_options::overwrite_existing);
  fs::copy_file(certs.file("self.key"), key, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return reloadsSeen() == 1; })) << relay.log();
  EXPECT_NE(relay.log().find("reloaded the TLS certificate and key: CN"), std::string::npos)
      << relay.log();

  TlsConnection fresh(relay.port());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.peerFingerprint(), renewed);
  EXPECT_EQ(fresh.get("/api/info"), "HTTP/1.1 200 OK");
  EXPECT_EQ(open.get("/api/info"), "HTTP/1.1 200 OK") << "the open connection was dropped";
  EXPECT_EQ(open.peerFingerprint(), first);

  // A half-written certificate, then a key that is not the certificate's:
  // each time the renewed certificate stays, and the log says why.
  struct Broken {
    const char* what;
    std::string certText;
    fs::path keyFrom;
  };
  const Broken broken[] = {
      {"cut-off certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n", certs.file("self.key")},
      {"key of another certificate", "", certs.file("server.key")},
  };
  for (size_t i = 0; i < std::size(broken); ++i) {
    const Broken& b = broken[i];
    if (b.certText.empty()) {
      fs::copy_file(certs.file("self.pem"), cert, fs::copy_options::overwrite_existing);
    } else {
      std::unique_ptr<FILE, decltype(&fclose)> f(fopen(cert.c_str(), "w"), fclose);
      fputs(b.certText.c_str(), f.get());
    }
    fs::copy_file(b.keyFrom, key, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return reloadsSeen() == 2 + i; })) << b.what << relay.log();
    EXPECT_NE(relay.log().rfind("kept the TLS certificate in use: could not use --tls-cert "),
              std::string::npos)
        << b.what << relay.log();
    TlsConnection after(relay.port());
    ASSERT_TRUE(after.ok()) << b.what;
    EXPECT_EQ(after.peerFingerprint(), renewed) << b.what;
    EXPECT_EQ(after.get("/api/info"), "HTTP/1.1 200 OK") << b.what;
  }
  EXPECT_EQ(relay.stop(), 0) << "SIGHUP must not end the relay";
}

}  // namespace
}  // namespace mervanto::test
