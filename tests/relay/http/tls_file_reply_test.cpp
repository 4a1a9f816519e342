// Stored files sent over TLS, whose records the relay writes to the socket
// itself: a download comes whole and the connection serves the next
// request as usual; one whose reader takes the first bytes and then stops,
// keeping its connection open, is cut after the stall limit and given back.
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

// Bytes that differ along the file, so a piece out of place shows.
std::string patterned(int64_t from, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>((from + i) * 131 % 251);
  return out;
}

// A TLS client on one connection to the relay, blocking.
class TlsClient {
 public:
  TlsClient(int port, bool smallWindow) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (smallWindow) {
      int small = 4096;  // a reply not read soon fills every buffer on the way
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Up to n bytes, or nothing at the end.
  std::string read(size_t n) {
    std::string out(n, '\0');
    int got = SSL_read(ssl_, out.data(), static_cast<int>(n));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  // One reply: its head, then a body of Content-Length bytes.
  std::string reply() {
    std::string got;
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      std::string more = read(16384);
      if (more.empty()) return got;
      got += more;
    }
    size_t at = got.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    std::string body = got.substr(end + 4);
    while (body.size() < length) {
      std::string more = read(length - body.size());
      if (more.empty()) break;
      body += more;
    }
    return got.substr(0, end + 4) + body;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

class TlsFileReplyTest : public ::testing::Test {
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
  std::string storedForBob(int64_t bytes, int64_t downloads = 1,
                           const std::string& id = "tlsstalltlsstalltlsst1") {
    Relay& relay = server.relay();
    auto w = relay.blobs().create(id).value();
    for (int64_t at = 0; at < bytes;) {
      std::string chunk = patterned(at, std::min<int64_t>(bytes - at, 1 << 20));
      EXPECT_TRUE(w->write(chunk.data(), chunk.size()));
      at += static_cast<int64_t>(chunk.size());
    }
    StoredFile f;
    f.id = id;
    f.senderId = f.recipientId = relay.storage().accountByEmail("bob@example.com").value()->id;
    f.sizeBytes = bytes;
    f.sha256 = w->finish().value();
    f.downloadsLeft = f.maxDownloads = downloads;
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

TEST_F(TlsFileReplyTest, ADownloadComesWholeAndTheConnectionGoesOn) {
  ASSERT_TRUE(certs.made()) << certs.log();
  const int64_t size = (5 << 20) + 12345;  // past several pieces, not a whole one
  const std::string id = storedForBob(size, 2, "tlswholetlswholetlswh1");
  TlsClient client(server.port(), false);
  ASSERT_TRUE(client.connected());
  const std::string get = "GET /api/files/" + id + "/download HTTP/1.1\r\nHost: relay\r\n" +
                          "Authorization: Bearer " + bob + "\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.send(get));
    std::string reply = client.reply();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
    std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), static_cast<size_t>(size));
    EXPECT_TRUE(body == patterned(0, size)) << "round " << round;
    // The TLS layer takes its own writes back: a JSON reply on the same
    // connection.
    ASSERT_TRUE(client.send("GET /api/info HTTP/1.1\r\nHost: relay\r\n\r\n"));
    EXPECT_TRUE(client.reply().starts_with("HTTP/1.1 200"));
  }
}

TEST_F(TlsFileReplyTest, AStalledDownloadIsCutAndGivenBack) {
  ASSERT_TRUE(certs.made()) << certs.log();
  const std::string id = storedForBob(24 << 20);
  TlsClient client(server.port(), true);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /api/files/" + id + "/download HTTP/1.1\r\nHost: relay\r\n" +
                          "Authorization: Bearer " + bob + "\r\n\r\n"));
  ASSERT_FALSE(client.read(4096).empty());  // the reply has begun
  EXPECT_EQ(downloadsLeft(id), 0);

  // Nothing more is read: the download is given back.
  EXPECT_TRUE(mervanto::test::eventually([&] { return downloadsLeft(id) == 1; }));
}

}  // namespace
}  // namespace mervanto::relay::test
