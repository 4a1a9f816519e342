// A download over TLS whose reader takes the first bytes and then stops,
// keeping its connection open: the relay's own deadline for each piece
// cuts it after the stall limit and gives the download back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "relay/blobs/blob_store.h"
#include "relay_fixture.h"
#include "support/eventually.h"
#include "support/test_certs.h"

namespace mervanto::relay::test {
namespace {

constexpr const char* kBobFp = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class TlsStallTest : public ::testing::Test {
 protected:
  RelayConfig config() {
    RelayConfig c;
    c.stallLimit = std::chrono::milliseconds(500);
    c.tlsCert = certs.file("server.pem");
    c.tlsKey = certs.file("server.key");
    return c;
  }

  // A file for Bob, stored behind the relay's back, larger than every
  // buffer on the way.
  std::string storedForBob(int64_t bytes) {
    Relay& relay = server.relay();
    const std::string id = "tlsstalltlsstalltlsst1";
    auto w = relay.blobs().create(id).value();
    std::string chunk(1 << 20, 'p');
    for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(chunk.size())) {
      EXPECT_TRUE(w->write(chunk.data(), chunk.size()));
    }
    StoredFile f;
    f.id = id;
    f.senderId = f.recipientId = relay.storage().accountByEmail("bob@example.com").value()->id;
    f.sizeBytes = bytes;
    f.sha256 = w->finish().value();
    f.downloadsLeft = f.maxDownloads = 1;
    f.expiresAt = relay.now() + 3600;
    EXPECT_TRUE(relay.storage().addFile(f, Usage{int64_t{1} << 40, 100}, relay.now()).value());
    return id;
  }

  int64_t downloadsLeft(const std::string& id) {
    return server.relay().storage().fileById(id, server.relay().now()).value()->downloadsLeft;
  }

  mervanto::test::TempDir dir, certDir;
  mervanto::test::TestCertificates certs{certDir.path()};
  RunningRelay server{dir.path(), config()};
  std::string bob = accountWithToken(server.relay(), "bob@example.com", kBobFp);
};

TEST_F(TlsStallTest, AStalledDownloadIsCutAndGivenBack) {
  ASSERT_TRUE(certs.made()) << certs.log();
  const std::string id = storedForBob(24 << 20);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;  // a reply not read soon fills every buffer on the way
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string request = "GET /api/files/" + id + "/download HTTP/1.1\r\nHost: relay\r\n" +
                              "Authorization: Bearer " + bob + "\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  char buf[4096];
  ASSERT_GT(SSL_read(ssl, buf, sizeof buf), 0);  // the reply has begun
  EXPECT_EQ(downloadsLeft(id), 0);

  // Nothing more is read: the download is given back.
  EXPECT_TRUE(mervanto::test::eventually([&] { return downloadsLeft(id) == 1; }));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

}  // namespace
}  // namespace mervanto::relay::test
