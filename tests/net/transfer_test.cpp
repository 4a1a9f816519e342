// The streamed upload and download against a live in-process server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <regex>

#include "core/text.h"
#include "net/client.h"
#include "net/raw_server.h"
#include "net/test_server.h"
#include "openpgp/crypto/hash.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

using test::TestServer;

// Sends uploads and downloads through a real client and compares what arrives with what was sent,
// byte for byte. RawServer and a hand-written socket thread show or break the traffic below HTTP
// parsing, while TestServer routes pick a reply from the token or the file id. The payloads come
// from a generator with a fixed seed, so the same seed and length give the same bytes on every
// run. Handlers run on server threads and hand their findings back through captured variables,
// which the tests read after the client call returns. A server must be started before its URL is
// used.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Lower-cased because the client's checksum is compared as text, and it must be lower-case hex.
std::string sha256Hex(std::string_view data) {
  auto d = openpgp::crypto::digest(openpgp::HashAlgo::sha256, openpgp::asBytes(data));
  return asciiLower(openpgp::toHex(*d));
}

// ---- upload ----

TEST(UploadTest, SendsTheExactMultipartBodyWithItsLength) {
  test::RawServer srv(R"({"id":"AbCdEfGhIjKlMnOpQrStUv","url":"https://x/f/AbCdEfGhIjKlMnOpQrStUv",)"
                      R"("max_downloads":3,"expires_at":"2030-01-01T00:00:00Z"})");
  test::TempDir dir;
  // Bytes that look like a boundary line must pass through untouched; the size
  // spans several 64 KiB reads and ends off a read boundary.
  std::string content = randomBytes(200'003, 7) + "\r\n--\r\n";
  // With its 6-byte tail the content is 200,009 bytes: three full 64 KiB reads and 3,401 bytes
  // more. The file name is a telling one so that its absence from the request can be checked
  // below.
  test::writeFile(dir / "holiday photos.tar", content);

  auto client = newClient(srv.url());
  client->token = "t";
  std::map<std::string, std::string> fields{{"recipient", "bob@example.org"},
                                            {"recipient_fingerprint", "ABCD"},
                                            {"ttl_hours", "24"},
                                            {"max_downloads", "3"}};
  uploadReply reply;
  auto sent = client->upload(fields, (dir / "holiday photos.tar").string(), into(reply));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(reply.ID, "AbCdEfGhIjKlMnOpQrStUv");
  EXPECT_EQ(reply.MaxDownloads, 3);

  // The request as it arrived: a plain POST with a length, never chunked.
  std::string head = srv.head() + "\r\n", body = srv.body();
  std::smatch m;
  // The boundary is read from the request, since it is drawn anew for each upload; the expected
  // body is then built around it.
  ASSERT_TRUE(std::regex_search(head, m,
                                std::regex("\r\nContent-Type: multipart/form-data; boundary=([0-9a-f]{60})\r\n")))
      << head;
  std::string b = m[1];
  // Builds one plain form field as it should appear on the wire, with the boundary line before it
  // and a line end after the value.
  auto part = [&](const std::string& name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  // The fields come in the key order of std::map, not in the order they might be listed by a
  // caller: max_downloads, recipient, recipient_fingerprint, ttl_hours. The file part is last,
  // under a fixed name.
  std::string want = part("max_downloads", "3") + part("recipient", "bob@example.org") +
                     part("recipient_fingerprint", "ABCD") + part("ttl_hours", "24") + "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"payload.pgp\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     content + "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(head.starts_with("POST /api/files HTTP/1.1\r\n")) << head;
  // The length covers the whole form with its boundaries and part headers, not just the file.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(body.size(), want.size());
  // Compared as a bool so that a mismatch does not print some 200 KB of binary data.
  EXPECT_TRUE(body == want) << "the body differs from the expected multipart form";
  EXPECT_EQ(body.find("holiday"), std::string::npos) << "the name on disk never travels";

  // A second upload draws a new boundary.
  test::RawServer again("{}");
  // RawServer answers one request only, so the same client is pointed at a second one.
  client->base = again.url();
  ASSERT_TRUE(client->upload(fields, (dir / "holiday photos.tar").string(), into(reply)));
  // The boundary travels in the Content-Type header, so looking for the old one in the head is
  // enough.
  EXPECT_EQ(again.head().find(b), std::string::npos);
}

TEST(UploadTest, AnotherMultipartReaderSeesTheFormFields) {
  TestServer srv;
  httplib::MultipartFormDataMap files;
  // The parsed form belongs to the request, so it is copied out for checks after the handler has
  // ended.
  srv.http.Post("/api/files", [&](const httplib::Request& req, httplib::Response& res) {
    files = req.files;
    res.set_content("{}", "application/json");
  });
  srv.start();
  test::TempDir dir;
  std::string content = randomBytes(70'000, 3);
  test::writeFile(dir / "f", content);
  auto client = newClient(srv.url());
  uploadReply reply;
  // The quote mark sits in a field's value, not in its name, so it must arrive unescaped.
  ASSERT_TRUE(client->upload({{"recipient", "a\"b@c"}}, (dir / "f").string(), into(reply)));
  ASSERT_EQ(files.count("file"), 1u);
  EXPECT_EQ(files.find("file")->second.filename, "payload.pgp");
  EXPECT_EQ(files.find("file")->second.content_type, "application/octet-stream");
  EXPECT_TRUE(files.find("file")->second.content == content);
  ASSERT_EQ(files.count("recipient"), 1u);
  EXPECT_EQ(files.find("recipient")->second.content, "a\"b@c");
}

TEST(UploadTest, StreamedPayloadGoesChunkedAndStopsPastTheLimit) {
  TestServer srv;
  // Counts the requests that reached the handler, which httplib calls only after it has read the
  // whole form. It is atomic because the handler runs on a server thread.
  std::atomic<int> forms = 0;
  httplib::MultipartFormDataMap files;
  std::string transfer, length;
  srv.http.Post("/api/files", [&](const httplib::Request& req, httplib::Response& res) {
    ++forms;
    files = req.files;
    transfer = req.get_header_value("Transfer-Encoding");
    length = req.get_header_value("Content-Length");
    res.set_content(R"({"id":"AbCdEfGhIjKlMnOpQrStUv"})", "application/json");
  });
  srv.start();
  auto client = newClient(srv.url());
  std::string content = randomBytes(300'001, 5);

  // Made as it is sent: handed over in uneven pieces.
  struct Pieces : openpgp::ByteSource {
    // A view of the caller's string, which must outlive this source; reading shortens the view
    // from the front.
    std::string_view rest;
    Result<size_t> read(std::span<uint8_t> buf) override {
      // Gives at most 7,777 bytes at a time. When the buffer is no smaller than that, 300,001
      // bytes come as 38 full pieces and one of 4,475; the next read returns 0, which marks the
      // end.
      size_t n = std::min({buf.size(), rest.size(), size_t(7777)});
      std::memcpy(buf.data(), rest.data(), n);
      rest.remove_prefix(n);
      return n;
    }
  };
  Pieces whole;
  whole.rest = content;
  uploadReply reply;
  // The limit equals the payload size exactly, which must still be allowed.
  auto sent = client->uploadStream({{"recipient", "b@c"}}, whole, 300'001, into(reply));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(reply.ID, "AbCdEfGhIjKlMnOpQrStUv");
  EXPECT_EQ(transfer, "chunked");
  // httplib gives an empty string for a missing header, so this shows that no length was
  // announced.
  EXPECT_EQ(length, "");
  ASSERT_EQ(files.count("file"), 1u);
  EXPECT_TRUE(files.find("file")->second.content == content);
  EXPECT_EQ(files.find("recipient")->second.content, "b@c");

  // One byte over: the request is cut, the server never gets a whole form.
  Pieces over;
  // A second source is needed because the first one has been read to its end.
  over.rest = content;
  auto refused = client->uploadStream({{"recipient", "b@c"}}, over, 300'000, into(reply));
  ASSERT_FALSE(refused);
  // Looks for the error by kind, so the test does not depend on its wording.
  EXPECT_NE(refused.error().find(ErrorKind::tooLarge), nullptr) << refused.error().message();
  // Still the one form from the first upload: the cut request ended before its form was complete,
  // so the handler did not run for it.
  EXPECT_EQ(forms, 1);
}

TEST(UploadTest, FailuresAreWordedBySide) {
  TestServer srv;
  std::atomic<int> elsewhere = 0;
  srv.http.Post("/api/files", [&](const httplib::Request& req, httplib::Response& res) {
    // The client sends its token as "Bearer ..." in this header, so each case chooses the server's
    // behaviour through its token; one that matches no branch gets the reply that is not JSON.
    std::string mode = req.get_header_value("Authorization");
    if (mode == "Bearer temporary") {
      res.status = 307;
      res.set_header("Location", "/elsewhere");
    } else if (mode == "Bearer found") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    } else if (mode == "Bearer full") {
      res.status = 413;
      res.set_content(R"({"error":"too_large","message":"file is larger than 10 MB"})", "application/json");
    } else if (mode == "Bearer slow") {
      // Four times the 500 ms the client is given below for the reply headers, so the client gives
      // up first.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    } else {
      res.set_content("not json", "text/plain");
    }
  });
  // Counts any request that follows a redirect; the count must still be zero after all the cases.
  srv.http.Post("/elsewhere", [&](const httplib::Request&, httplib::Response&) { ++elsewhere; });
  srv.start();

  test::TempDir dir;
  test::writeFile(dir / "f", randomBytes(100'000, 1));
  std::string post = "Post \"" + srv.url() + "/api/files\": ";
  struct Case {
    const char* token;
    std::string want;  // the whole message, or its start when it ends with ": "
  };
  // A JSON error from the relay is shown by its message alone, without the "upload failed" prefix.
  // The slow case has its own wording because sending again could store the file twice.
  for (const Case& c : {
           Case{"temporary", "server returned HTTP 307"},  // a one-pass body cannot follow it
           Case{"found", "upload failed: " + post + "server tried to redirect to " + srv.url() +
                             "/elsewhere; not following it"},
           Case{"full", "file is larger than 10 MB"},
           // The whole file went out: the relay may have it.
           Case{"slow", "upload failed after the whole file was sent, so the relay may have "
                        "stored it; check with `mervanto sent` before sending it again: " +
                            post + "timeout awaiting response headers"},
           Case{"bad reply", "unexpected reply from server (HTTP 200)"},
       }) {
    SCOPED_TRACE(c.token);
    auto client = newClient(srv.url());
    // Only the wait for the reply is shortened; the transfer itself keeps its usual limits.
    client->http().limits.replyHeaders = std::chrono::milliseconds(500);
    client->token = c.token;
    uploadReply reply;
    auto r = client->upload({}, (dir / "f").string(), into(reply));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(elsewhere.load(), 0);

  auto client = newClient(srv.url());
  uploadReply reply;
  // A file that cannot be opened is reported as such, without the "upload failed" prefix and
  // without naming the server.
  auto missing = client->upload({}, (dir / "nope").string(), into(reply));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope").string() + ": no such file or directory");
}

TEST(UploadTest, ClosedPortIsAFailedUpload) {
  int port;
  {
    // Starting a server finds a free port, and leaving the block shuts it down, so the port number
    // is known but nothing listens there any more.
    TestServer gone;
    gone.start();
    port = gone.port();
  }
  test::TempDir dir;
  test::writeFile(dir / "f", "x");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = newClient(base);
  uploadReply reply;
  auto r = client->upload({}, (dir / "f").string(), into(reply));
  ASSERT_FALSE(r);
  // Just the start is compared, because the cause after it is the system's own wording.
  std::string prefix = "upload failed: Post \"" + base + "/api/files\": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
}

TEST(UploadTest, UploadCutByTheServerNamesTheClosedConnection) {
  // The server answers one request on a kept-alive connection, then takes
  // the start of the upload on the same connection and hangs up.
  test::LoopbackListener listener = test::listenOnLoopback();
  std::thread server([fd = listener.fd] {
    int conn = ::accept(fd, nullptr, nullptr);
    ::close(fd);  // no second connection: nothing can be sent again
    std::string got;
    char buf[4096];
    // Reads until the buffer holds at least the given number of bytes, or until the peer closes or
    // a read fails. Asking for one byte more than it holds therefore waits for the next data.
    auto readUntil = [&](size_t size) {
      while (got.size() < size) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
    };
    while (got.find("\r\n\r\n") == std::string::npos) readUntil(got.size() + 1);
    // The length matches the two-byte body and no header asks for closing, so the client may keep
    // the connection and send the upload over it.
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    (void)::write(conn, ok.data(), ok.size());
    // Drops the GET request so that the 64 KiB below are counted from the upload alone.
    got.clear();
    readUntil(64 * 1024);
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
  });
  test::TempDir dir;
  // Far larger than the 65,536 bytes the server waits for, so the hang-up comes in the middle of
  // the body.
  test::writeFile(dir / "f", randomBytes(4'000'000, 3));
  std::string base = "http://127.0.0.1:" + std::to_string(listener.port);
  auto client = newClient(base);
  // Opens the connection that the upload is meant to reuse.
  ASSERT_TRUE(client->call("GET", "/api/files"));
  uploadReply reply;
  auto r = client->upload({}, (dir / "f").string(), into(reply));
  // Joined before ASSERT_FALSE, because leaving the test while the thread is still joinable would
  // end the program.
  server.join();
  ASSERT_FALSE(r);
  std::string prefix = "upload failed: Post \"" + base + "/api/files\": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  // The user should read about the closed connection, not about a body that could not be replayed
  // for another try.
  EXPECT_EQ(r.error().message().find("rewind"), std::string::npos) << r.error().message();
}

// ---- download ----

const std::string kPayload = randomBytes(300'001, 11);

// Serves kPayload (or a part of it) in the way the test names.
void serveDownload(TestServer& srv) {
  srv.http.Get(R"(/api/files/(\w+)/download)", [](const httplib::Request& req, httplib::Response& res) {
    // The file id in the path names the behaviour, so one route serves all the download tests.
    std::string how = req.matches[1];
    if (how == "plain") {
      res.set_header("X-Mervanto-Downloads-Left", "2");
      res.set_content(kPayload, "application/octet-stream");
    } else if (how == "lowercase") {
      // The same header as above in lower case: header names ignore case, and the client must find
      // it either way.
      res.set_header("x-mervanto-downloads-left", "4");
      res.set_content(kPayload, "application/octet-stream");
    } else if (how == "empty") {
      res.set_content("", "application/octet-stream");
    } else if (how == "chunked" || how == "cutchunked") {
      bool cut = how == "cutchunked";
      res.set_chunked_content_provider("application/octet-stream",
                                       [cut](size_t offset, httplib::DataSink& sink) {
                                         // Half of 300,001 rounds down to 150,000. The cut variant
                                         // sends 15 pieces of 10,000 bytes and then returns false,
                                         // which drops the connection without the closing chunk.
                                         if (offset >= kPayload.size() / 2 && cut) return false;
                                         size_t n = std::min<size_t>(10'000, kPayload.size() - offset);
                                         sink.write(kPayload.data() + offset, n);
                                         // The full variant sends 30 pieces of 10,000 bytes and a
                                         // last one of a single byte; done() then ends the chunked
                                         // body properly.
                                         if (offset + n == kPayload.size()) sink.done();
                                         return true;
                                       });
    } else if (how == "short") {
      // Announces the whole length, sends half, then closes.
      res.set_content_provider(kPayload.size(), "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= kPayload.size() / 2) return false;
                                 // The first call sends 150,000 bytes in one go; the next one
                                 // starts at that offset and returns false, so the announced
                                 // length is never reached.
                                 sink.write(kPayload.data() + offset, kPayload.size() / 2 - offset);
                                 return true;
                               });
    } else if (how == "nocontent") {
      res.status = 204;
    } else if (how == "gone") {
      res.status = 410;
      res.set_content(R"({"error":"gone","message":"this file has expired"})", "application/json");
    } else if (how == "html") {
      res.status = 404;
      res.set_content("<h1>Not Found</h1>", "text/html");
    }
  });
}

TEST(DownloadTest, StreamsHashesAndReadsTheCount) {
  TestServer srv;
  serveDownload(srv);
  srv.start();
  auto client = newClient(srv.url());

  struct Case {
    const char* id;
    std::string body, checksum, left;
  };
  // An empty file still has a checksum, the one for zero bytes, whereas a 204 reply carries no
  // file and so gives none.
  std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const Case& c : {
           Case{"plain", kPayload, sha256Hex(kPayload), "2"},
           Case{"lowercase", kPayload, sha256Hex(kPayload), "4"},
           Case{"chunked", kPayload, sha256Hex(kPayload), ""},
           Case{"empty", "", emptySha, ""},
           Case{"nocontent", "", "", ""},
       }) {
    SCOPED_TRACE(c.id);
    std::string received;
    // The chunk is a view, so its bytes are copied out before the callback returns.
    auto r = client->download(c.id, [&](std::string_view chunk) -> Result<> {
      received.append(chunk);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->checksum, c.checksum);
    // Empty when the server sent no count, as in the last three cases.
    EXPECT_EQ(r->downloadsLeft, c.left);
    EXPECT_TRUE(received == c.body) << received.size() << " bytes received";
  }
}

TEST(DownloadTest, CutsAndErrorsGiveNoChecksum) {
  TestServer srv;
  serveDownload(srv);
  srv.start();
  auto client = newClient(srv.url());

  struct Case {
    const char* id;
    std::string want;  // the whole message, or its start when it ends with ": "
  };
  for (const Case& c : {
           Case{"cutchunked", "download was cut off: "},
           Case{"short", "download was cut off: "},
           Case{"gone", "this file has expired"},
           Case{"html", "server returned HTTP 404"},
       }) {
    SCOPED_TRACE(c.id);
    auto r = client->download(c.id, [](std::string_view) -> Result<> { return {}; });
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    // A trailing ": " in the table marks a message whose cause is not fixed. Then the start must
    // match and some text must follow it; otherwise the whole message must match.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << msg;
      EXPECT_GT(msg.size(), c.want.size()) << "the cause is named";
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST(DownloadTest, FailedWriteEndsTheDownload) {
  TestServer srv;
  serveDownload(srv);
  srv.start();
  auto client = newClient(srv.url());
  size_t written = 0;
  auto r = client->download("plain", [&](std::string_view chunk) -> Result<> {
    // Accepts chunks until more than 100,000 bytes are taken and then fails like a full disk, so
    // the error arises in the middle of the 300,001-byte payload.
    if (written > 100'000) return fail("write /tmp/part: no space left on device");
    written += chunk.size();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download was cut off: write /tmp/part: no space left on device");
  // The writer's own error must survive as the cause, not just as text inside the message. The
  // null check is fatal because the next line dereferences the pointer.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "write /tmp/part: no space left on device");
}

TEST(DownloadTest, UnreachableServerIsAFailedDownload) {
  int port;
  {
    TestServer gone;
    gone.start();
    port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = newClient(base);
  auto r = client->download("x", [](std::string_view) -> Result<> { return {}; });
  ASSERT_FALSE(r);
  // A download that never began is worded "download failed" and names the request, unlike one that
  // was cut off on the way.
  std::string prefix = "download failed: Get \"" + base + "/api/files/x/download\": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
}

}  // namespace
}  // namespace mervanto
