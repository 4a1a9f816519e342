// Uploads, lists, records, downloads and deletion over real HTTP against an
// in-process relay, with accounts made straight in its storage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "relay/blobs/digest.h"
#include "relay/log.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace mervanto::relay::test {
namespace {

// Uploads to Bob carry kBobFp. Alice's stands in as the stale one in UploadRefusals, being well
// formed but not Bob's.
constexpr const char* kAliceFp = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kBobFp = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class FilesTest : public ::testing::Test {
 protected:
  // The limits are made by a static function because they are needed while the members are still
  // being built.
  FilesTest() : server(dir.path(), smallLimits()), http(server.client()) {
    alice = accountWithToken(server.relay(), "alice@example.com", kAliceFp);
    bob = accountWithToken(server.relay(), "bob@example.com", kBobFp);
    // Carol is neither sender nor recipient of any file, which makes her the stranger in
    // AccessRules.
    carol = accountWithToken(server.relay(), "carol@example.com",
                             "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC");
  }

  // Kept small so that the refusals can sit one step past each limit: 1001 bytes, 49 hours, 4
  // downloads.
  static RelayConfig smallLimits() {
    RelayConfig c;
    c.limits.maxFileBytes = 1000;
    c.limits.maxTtlHours = 48;
    c.limits.maxDownloads = 3;
    c.limits.defaultTtlHours = 24;
    c.limits.defaultDownloads = 1;
    return c;
  }

  // A form the relay accepts as it stands. The ttl and the downloads stay at UploadForm's own
  // defaults, which the tests below count on as one download and a life of no more than 24 hours.
  UploadForm toBob(std::string content = "sealed bytes") {
    UploadForm f;
    f.recipient = "bob@example.com";
    f.fingerprint = kBobFp;
    f.content = std::move(content);
    return f;
  }

  // Uses EXPECT because ASSERT cannot return from a function that has a result. After a refused
  // upload the id comes back empty and the calling test goes on.
  std::string sent(UploadForm form) {
    Answer a = upload(http, alice, form);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body.value("id", "");
  }

  // Walks the subfolders too, so a partly received file left in the incoming folder counts as
  // well, while the folder itself does not.
  size_t storedBlobs() {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data/files")) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }

  // The order matters: the relay is built on the directory and the client on the relay, and they
  // are torn down in reverse, so the directory outlives the relay that has files in it.
  mervanto::test::TempDir dir;
  RunningRelay server;
  httplib::Client http;
  std::string alice, bob, carol;
};

TEST_F(FilesTest, UploadThenRecordListDownloadAndDeletion) {
  UploadForm form = toBob("0123456789");
  form.downloads = "2";
  Answer up = upload(http, alice, form);
  ASSERT_EQ(up.status, 201) << up.raw;
  std::string id = up.body["id"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(up.body["url"], server.url() + "/f/" + id);
  EXPECT_EQ(up.body["max_downloads"], 2);
  EXPECT_EQ(up.body["size_bytes"], 10);

  // Sender and recipient are shown the same record, and reading it leaves both downloads in place.
  for (const std::string& token : {alice, bob}) {
    Answer meta = getJson(http, "/api/files/" + id, token);
    ASSERT_EQ(meta.status, 200);
    EXPECT_EQ(meta.body["sender"], "alice@example.com");
    EXPECT_EQ(meta.body["sender_fingerprint"], kAliceFp);
    EXPECT_EQ(meta.body["recipient"], "bob@example.com");
    EXPECT_EQ(meta.body["sha256"], sha256Hex("0123456789"));
    EXPECT_EQ(meta.body["downloads_left"], 2);
    EXPECT_EQ(meta.body["status"], "waiting");
  }
  Answer bobs = getJson(http, "/api/files", bob);
  ASSERT_EQ(bobs.body["received"].size(), 1u);
  EXPECT_EQ(bobs.body["received"][0]["from"], "alice@example.com");
  EXPECT_EQ(bobs.body["received"][0]["id"], id);
  EXPECT_TRUE(bobs.body["sent"].empty());
  Answer alices = getJson(http, "/api/files", alice);
  ASSERT_EQ(alices.body["sent"].size(), 1u);
  EXPECT_EQ(alices.body["sent"][0]["to"], "bob@example.com");

  Answer first = getJson(http, "/api/files/" + id + "/download", bob);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.raw, "0123456789");
  // The header already counts the download that carries it: 2 allowed, less this one, is 1. The
  // last one below says 0.
  EXPECT_EQ(httplib::detail::get_header_value(first.headers, "X-Mervanto-Downloads-Left", 0, ""),
            std::string("1"));
  EXPECT_EQ(httplib::detail::get_header_value(first.headers, "Content-Length", 0, ""),
            std::string("10"));
  // The download is marked delivered once its last byte has gone out, which
  // may be just after the client has them all; until then it is in flight.
  EXPECT_TRUE(mervanto::test::eventually([&] {
    return getJson(http, "/api/files/" + id, alice).body["status"] == "downloaded";
  })) << "the first download was never marked delivered";

  Answer last = getJson(http, "/api/files/" + id + "/download", bob);
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(httplib::detail::get_header_value(last.headers, "X-Mervanto-Downloads-Left", 0, ""),
            std::string("0"));
  // After the last download the file is gone: record, bytes and all.
  EXPECT_TRUE(mervanto::test::eventually(
      [&] { return getJson(http, "/api/files/" + id + "/download", bob).status == 404; }))
      << "the file stayed after its last download";
  // Needs no waiting of its own, because the poll before it has seen the file gone for Bob.
  EXPECT_EQ(getJson(http, "/api/files/" + id, alice).status, 404);
  // The bytes go once the last one has been sent, which may be just after
  // the client has them all.
  EXPECT_TRUE(mervanto::test::eventually([&] { return storedBlobs() == 0; }))
      << "the blob stayed after its last download";
}

// An empty field counts as one left out, not as a bad number: the 1 comes from defaultDownloads in
// smallLimits.
TEST_F(FilesTest, DefaultsApplyWhenFieldsAreEmpty) {
  UploadForm form = toBob();
  form.ttl = "";
  form.downloads = "";
  Answer up = upload(http, alice, form);
  ASSERT_EQ(up.status, 201) << up.raw;
  EXPECT_EQ(up.body["max_downloads"], 1);
  Answer meta = getJson(http, "/api/files/" + std::string(up.body["id"]), bob);
  EXPECT_EQ(meta.body["max_downloads"], 1);
}

TEST_F(FilesTest, UploadRefusals) {
  struct Case {
    const char* name;
    // Spoils one thing in a form that is otherwise good, so the code that comes back can be put
    // down to that change alone.
    std::function<void(UploadForm&)> change;
    int status;
    const char* code;
  };
  // A number outside the range is out_of_range, zero and negatives included, while text such as
  // "2h" that is no number is bad_request.
  const Case cases[] = {
      {"unknown recipient", [](UploadForm& f) { f.recipient = "nobody@example.com"; }, 404,
       "no_recipient"},
      {"not an email", [](UploadForm& f) { f.recipient = "bob"; }, 400, "bad_email"},
      {"stale fingerprint", [](UploadForm& f) { f.fingerprint = kAliceFp; }, 409,
       "recipient_key_changed"},
      {"ttl zero", [](UploadForm& f) { f.ttl = "0"; }, 400, "out_of_range"},
      {"ttl over max", [](UploadForm& f) { f.ttl = "49"; }, 400, "out_of_range"},
      {"ttl not a number", [](UploadForm& f) { f.ttl = "2h"; }, 400, "bad_request"},
      {"downloads zero", [](UploadForm& f) { f.downloads = "0"; }, 400, "out_of_range"},
      {"downloads over max", [](UploadForm& f) { f.downloads = "4"; }, 400, "out_of_range"},
      {"downloads negative", [](UploadForm& f) { f.downloads = "-1"; }, 400, "out_of_range"},
      {"one byte over the limit", [](UploadForm& f) { f.content = std::string(1001, 'x'); }, 413,
       "too_large"},
      {"empty file", [](UploadForm& f) { f.content.clear(); }, 400, "empty_file"},
  };
  for (const Case& c : cases) {
    UploadForm form = toBob();
    c.change(form);
    // Each case gets its own connection, so a refusal that closes one before the body is through
    // cannot upset the next case.
    httplib::Client fresh = server.client();
    Answer a = upload(fresh, alice, form);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body.value("error", ""), c.code) << c.name;
    EXPECT_FALSE(a.body.value("message", "").empty()) << c.name;
  }
  // Checked once after the whole table: no refused upload may leave bytes on disk or an entry in
  // Bob's list.
  EXPECT_EQ(storedBlobs(), 0u);
  EXPECT_TRUE(getJson(http, "/api/files", bob).body["received"].empty());
  // Exactly at the limit is fine.
  EXPECT_EQ(upload(http, alice, toBob(std::string(1000, 'x'))).status, 201);
}

TEST_F(FilesTest, FieldsMayFollowTheFile) {
  // The parts go out in this order, so the relay takes in the file before it knows the recipient
  // or the limits asked for, and must hold the bytes until the fields have come. The capitals in
  // Bob's address must not matter either.
  httplib::MultipartFormDataItems items = {
      {"file", "late fields", "payload.pgp", "application/octet-stream"},
      {"max_downloads", "2", "", ""},
      {"ttl_hours", "1", "", ""},
      {"recipient_fingerprint", kBobFp, "", ""},
      {"recipient", "Bob@Example.com", "", ""},
  };
  Answer a = answer(http.Post("/api/files", {{"Authorization", "Bearer " + alice}}, items));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["max_downloads"], 2);
  EXPECT_EQ(a.body["recipient"], "bob@example.com");
}

TEST_F(FilesTest, AccessRules) {
  std::string id = sent(toBob());
  struct Case {
    const char* name;
    std::string method, path, token;
    int status;
  };
  // A stranger gets the same 404 as for an id that does not exist, so the answer does not reveal
  // that the file is there. Alice sent the file and may read its record, so her download is
  // refused with a plain 403.
  const Case cases[] = {
      {"stranger reads record", "GET", "/api/files/" + id, carol, 404},
      {"stranger downloads", "GET", "/api/files/" + id + "/download", carol, 404},
      {"stranger deletes", "DELETE", "/api/files/" + id, carol, 404},
      {"sender downloads", "GET", "/api/files/" + id + "/download", alice, 403},
      {"no token", "GET", "/api/files/" + id, "", 401},
      {"unknown token", "GET", "/api/files/" + id, "not-a-token", 401},
      {"list without token", "GET", "/api/files", "", 401},
      {"malformed id", "GET", "/api/files/short", bob, 404},
  };
  for (const Case& c : cases) {
    // The table holds GET and DELETE alone, and whatever is not GET is sent as DELETE. A case with
    // another method needs a branch here.
    Answer a = c.method == "GET" ? getJson(http, c.path, c.token) : deleteJson(http, c.path, c.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_TRUE(a.body.contains("error") && a.body.contains("message")) << c.name;
  }
  EXPECT_TRUE(getJson(http, "/api/files", carol).body["received"].empty());
  // None of that used up the download.
  EXPECT_EQ(getJson(http, "/api/files/" + id, bob).body["downloads_left"], 1);
}

TEST_F(FilesTest, SenderOrRecipientMayDelete) {
  // One new file for each of the two, since the first deletion already uses it up. The repeated
  // DELETE must give 404 and not a second 204.
  for (const std::string* who : {&alice, &bob}) {
    std::string id = sent(toBob());
    Answer del = deleteJson(http, "/api/files/" + id, *who);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(getJson(http, "/api/files/" + id, bob).status, 404);
    EXPECT_EQ(deleteJson(http, "/api/files/" + id, *who).status, 404);
  }
  // No waiting here, unlike after a last download: the bytes are gone once the deletion has been
  // answered.
  EXPECT_EQ(storedBlobs(), 0u);
}

// A HEAD reply carries no body, so counting it would cost Bob his one download without giving him
// a byte. The relay refuses the method with 405.
TEST_F(FilesTest, HeadDoesNotUseUpADownload) {
  std::string id = sent(toBob());
  auto head = http.Head(("/api/files/" + id + "/download").c_str(),
                        {{"Authorization", "Bearer " + bob}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(getJson(http, "/api/files/" + id, bob).body["downloads_left"], 1);
}

TEST_F(FilesTest, ExpiredFilesAndSessionsAreGone) {
  std::string id = sent(toBob());
  // Moves the relay's clock instead of sleeping, to one second past the 24 hours.
  server.advance(std::chrono::hours(24) + std::chrono::seconds(1));
  // The file is out of reach as soon as it expires, before any sweep is called for here.
  EXPECT_EQ(getJson(http, "/api/files/" + id, bob).status, 404);
  server.advance(std::chrono::hours(24 * 30));
  // Sessions end too.
  EXPECT_EQ(getJson(http, "/api/files", bob).status, 401);
  // Called directly, so the test does not depend on when the relay would sweep by itself.
  ASSERT_TRUE(server.relay().sweep().has_value());
  EXPECT_EQ(storedBlobs(), 0u);
  // Asks the storage itself: HTTP gave 404 before the sweep too, so it could not show that the
  // record has been removed.
  EXPECT_FALSE(server.relay().storage().fileById(id, 0).value().has_value());
}

TEST_F(FilesTest, FileLivesForItsTtlOnly) {
  UploadForm form = toBob();
  form.ttl = "2";
  std::string id = sent(form);
  server.advance(std::chrono::hours(1));
  // Within the two hours, at hour 1. This takes the file's one download, so the expiry has to be
  // tested on a second file.
  EXPECT_EQ(getJson(http, "/api/files/" + id + "/download", bob).status, 200);
  // Three downloads, so that the 404 below can come from the ttl and not from a spent count.
  form.downloads = "3";
  std::string other = sent(form);
  // The second file was sent at hour 1 with a ttl of 2, and this brings the clock to hour 3, where
  // its time is just used up.
  server.advance(std::chrono::hours(2));
  EXPECT_EQ(getJson(http, "/api/files/" + other + "/download", bob).status, 404);
}

// Sends the start of an upload by hand and hangs up half way.
TEST_F(FilesTest, HalfReceivedUploadLeavesNothing) {
  std::string boundary = "b0undary";
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"recipient\"\r\n\r\nbob@example.com\r\n"
                     "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"payload.pgp\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  // Declares 900 bytes, but the part headers and 300 letters come to roughly 500, and the closing
  // boundary is never sent.
  std::string request = "POST /api/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice +
                        "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: 900\r\n\r\n" + head + std::string(300, 'z');
  // A bare socket, because an HTTP client would not send less than the length it declared.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::shutdown(s, SHUT_WR);
  char buf[512];
  // Reads until the relay closes its side, which shows that it has finished with the request.
  // Checking the folder sooner could catch the relay still at work.
  while (::recv(s, buf, sizeof buf, 0) > 0) {
  }
  ::close(s);
  EXPECT_EQ(storedBlobs(), 0u);
  EXPECT_TRUE(getJson(http, "/api/files", bob).body["received"].empty());
}

TEST_F(FilesTest, OversizedBodyIsRefusedBeforeItIsRead) {
  // A chunked body has no length to check up front; its file part is counted.
  std::string big(4000, 'x');
  size_t sentBytes = 0;
  httplib::Headers h = {{"Authorization", "Bearer " + alice}};
  // A body provider without a length makes the client send chunks, so the relay learns the size
  // only as the bytes arrive.
  auto r = http.Post(
      "/api/files", h,
      [&](size_t, httplib::DataSink& sink) {
        std::string part = "--B\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"payload.pgp\"\r\n\r\n";
        sink.write(part.data(), part.size());
        // 4000 bytes of file against a limit of 1000. The closing boundary is left out, as the
        // refusal has to come from the count and not from a finished form.
        sink.write(big.data(), big.size());
        sentBytes += big.size();
        sink.done();
        return true;
      },
      "multipart/form-data; boundary=B");
  Answer a = answer(r);
  EXPECT_EQ(a.status, 413) << a.raw;
  EXPECT_EQ(storedBlobs(), 0u);

  // A declared length over the limit is refused from the headers alone.
  auto declared = answer(http.Post("/api/files", h, std::string(70000, 'y'),
                                   "multipart/form-data; boundary=B"));
  // The 70000 letters hold no boundary at all, so a relay that tried to parse them would find a
  // broken form. Getting 413 shows that the length was judged first.
  EXPECT_EQ(declared.status, 413);
}

TEST_F(FilesTest, InfoAndPages) {
  Answer info = getJson(http, "/api/info");
  ASSERT_EQ(info.status, 200);
  // Compares the whole object, so a field added to the reply has to be added here as well. The
  // numbers are those of smallLimits.
  EXPECT_EQ(info.body,
            Json::parse(R"({"max_file_bytes":1000,"max_ttl_hours":48,"max_downloads":3,
                            "default_ttl_hours":24,"default_downloads":1,
                            "upload_streaming":true})"));
  std::string id = sent(toBob());
  // Fetched without a token: the page is open to whoever has the link, which is why it must not
  // name the recipient.
  auto page = http.Get(("/f/" + id).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("mervanto get " + server.url() + "/f/" + id), std::string::npos);
  EXPECT_EQ(page->body.find("bob@example.com"), std::string::npos);  // tells nothing of the file
  // The path decodes to a script tag, which is no file id, so it gets 404 and no page that could
  // repeat it.
  EXPECT_EQ(http.Get("/f/%3Cscript%3E")->status, 404);
  for (const char* p : {"/terms", "/guides"}) {
    auto r = http.Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_NE(r->body.find("<html"), std::string::npos) << p;
  }
  // An unknown path below /api is answered with the API's JSON error, not with a page.
  Answer missing = getJson(http, "/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "not_found");
}

TEST_F(FilesTest, PathsThatAreNotUtf8AreRefusedPlainly) {
  // The byte ff never occurs in UTF-8, and c3 has to be followed by a continuation byte, which 28,
  // an opening bracket, is not.
  for (const char* path : {"/api/users/%ff/key", "/api/files/%ff%fe", "/f/%c3%28", "/%ff"}) {
    Answer a = getJson(http, path, bob);
    // Either status will do, depending on where the path is turned away, but the body must still
    // be a JSON object.
    EXPECT_TRUE(a.status == 400 || a.status == 404) << path << ": " << a.raw;
    EXPECT_TRUE(a.body.is_object()) << path << ": " << a.raw;
  }
}

TEST(RelayLog, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string in, out;
  };
  // Control characters, 7f among them, become \x and two hex digits, so a line break in a path
  // cannot start a new log line. The backslash is escaped too: a typed "\x0a" turns into "\x5cx0a"
  // and cannot be mistaken for an escaped newline. The UTF-8 bytes of an accented letter pass
  // unchanged.
  const Case cases[] = {
      {"GET /api/files/x 404", "GET /api/files/x 404"},
      {"GET /x\n2026-01-01T00:00:00.000Z 1.2.3.4 GET /admin 200",
       "GET /x\\x0a2026-01-01T00:00:00.000Z 1.2.3.4 GET /admin 200"},
      {"/\x1b[2J\r\t\x7f", "/\\x1b[2J\\x0d\\x09\\x7f"},
      {"a\\x0a", "a\\x5cx0a"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

// What an account may keep, and the space a relay keeps free.
class QuotaTest : public ::testing::Test {
 protected:
  // The default reserve of a single byte is met by any disk with room left, so just the account's
  // own two limits are in play unless a test asks for more.
  RelayConfig limited(int64_t reserve = 1) {
    RelayConfig c;
    c.quotas.accountFiles = 2;
    c.quotas.accountBytes = 100;
    c.quotas.reserveBytes = reserve;
    return c;
  }
  UploadForm toBob(std::string content) {
    UploadForm f;
    f.recipient = "bob@example.com";
    f.fingerprint = kBobFp;
    f.content = std::move(content);
    return f;
  }
  // The tests make their own relays, not the fixture, so that one of them can open two in turn on
  // the same directory.
  mervanto::test::TempDir dir;
};

TEST_F(QuotaTest, AccountsAreHeldToTheirFilesAndBytes) {
  RunningRelay server(dir.path(), limited());
  httplib::Client http = server.client();
  std::string alice = accountWithToken(server.relay(), "alice@example.com", kAliceFp);
  accountWithToken(server.relay(), "bob@example.com", kBobFp);

  ASSERT_EQ(upload(http, alice, toBob(std::string(60, 'a'))).status, 201);
  // 60 + 41 is 101, one byte over the 100. The refused file must not count, or the 40 bytes that
  // follow would not fit.
  Answer tooMuch = upload(http, alice, toBob(std::string(41, 'b')));
  EXPECT_EQ(tooMuch.status, 507) << tooMuch.raw;
  EXPECT_EQ(tooMuch.body.value("error", ""), "quota_exceeded");
  ASSERT_EQ(upload(http, alice, toBob(std::string(40, 'c'))).status, 201) << "exactly the quota";
  // One more byte would break both limits at once, as the third file of 2 and the 101st byte of
  // 100.
  Answer third = upload(http, alice, toBob("d"));
  EXPECT_EQ(third.status, 507) << third.raw;
  EXPECT_EQ(third.body.value("error", ""), "quota_exceeded");
  // Looks at the top level alone, so the incoming folder counts as one entry whatever is in it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/files/"),
                          std::filesystem::directory_iterator()),
            3)
      << "two blobs and the incoming folder: nothing of the refused uploads";

  // Expired files no longer count.
  server.advance(std::chrono::hours(25));
  // 25 hours is past the life of both files. The test runs no sweep, so the quota itself has to
  // leave out what has expired.
  EXPECT_EQ(upload(http, alice, toBob("e")).status, 201);
}

TEST_F(QuotaTest, BelowTheReserveUploadsStopButSignInAndDownloadsGoOn) {
  // Declared outside the block because the tokens and the id from the first relay are used against
  // the second, which finds them in the storage both share.
  std::string alice, bob, id;
  {
    // The block ends this relay before another is opened on the same directory.
    RunningRelay server(dir.path(), limited());
    httplib::Client http = server.client();
    alice = accountWithToken(server.relay(), "alice@example.com", kAliceFp);
    bob = accountWithToken(server.relay(), "bob@example.com", kBobFp);
    Answer up = upload(http, alice, toBob("sealed"));
    ASSERT_EQ(up.status, 201);
    id = up.body.value("id", "");
  }
  // A reserve larger than any disk: the relay counts as full.
  RunningRelay server(dir.path(), limited(int64_t{1} << 62));
  httplib::Client http = server.client();
  Answer full = upload(http, alice, toBob("more"));
  EXPECT_EQ(full.status, 507) << full.raw;
  // Alice holds one file of 6 bytes, far below her own quota, so this must be relay_full and not
  // quota_exceeded.
  EXPECT_EQ(full.body.value("error", ""), "relay_full");
  EXPECT_EQ(getJson(http, "/api/me", bob).status, 200);
  // The first step of signing in, which has to work on a full relay, just as the session Bob
  // already has.
  EXPECT_EQ(postJson(http, "/api/auth/challenge", {{"email", "bob@example.com"}}).status, 200);
  auto got = http.Get(("/api/files/" + id + "/download").c_str(),
                      httplib::Headers{{"Authorization", "Bearer " + bob}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "sealed");
}

// Downloads are counted when every byte reached the connection.
class DeliveryTest : public ::testing::Test {
 protected:
  // Runs on the relay's default limits, since the 24 MiB file below would not fit into the small
  // ones of FilesTest.
  DeliveryTest() : server(dir.path()), http(server.client()) {
    alice = accountWithToken(server.relay(), "alice@example.com", kAliceFp);
    bob = accountWithToken(server.relay(), "bob@example.com", kBobFp);
  }

  std::string sentToBob(const std::string& content, const std::string& downloads) {
    UploadForm f{"bob@example.com", kBobFp, "24", downloads, content};
    Answer a = upload(http, alice, f);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body.value("id", "");
  }

  // Reads the count from the record as the sender, which costs no download. -1 means that the
  // record is gone, as after the last delivery.
  int64_t left(const std::string& id) {
    Answer meta = getJson(http, "/api/files/" + id, alice);
    return meta.status == 200 ? meta.body.value("downloads_left", int64_t{-1}) : -1;
  }

  // Waits (briefly) for the relay to settle a download that ended.
  int64_t leftOnceSettled(const std::string& id, int64_t expected) {
    // Polls up to 100 times, 50 ms apart, so about 5 seconds at the most, and stops at once when
    // the count is as expected.
    for (int i = 0; i < 100 && left(id) != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reads the count again instead of reporting success or failure, so a test that fails shows
    // the value it really got.
    return left(id);
  }

  mervanto::test::TempDir dir;
  RunningRelay server;
  httplib::Client http;
  std::string alice, bob;
};

TEST_F(DeliveryTest, ADownloadCutHalfwayCostsNothing) {
  // Larger than the socket buffers on both sides, so the relay cannot have
  // handed it all to the connection when the client goes.
  const std::string content = std::string(24 << 20, 'q');
  // With a single download allowed, the full one further down can succeed only if the cut one was
  // given back.
  std::string id = sentToBob(content, "1");
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because the receive window is agreed on then. A small one makes the
  // relay wait for this client to read instead of sending far ahead.
  int small = 16 * 1024;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string request = "GET /api/files/" + id + "/download HTTP/1.1\r\nHost: x\r\n"
                        "Authorization: Bearer " + bob + "\r\n\r\n";
  ASSERT_EQ(::send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  size_t got = 0;
  char buf[65536];
  // Stops at about 12 of the 24 MiB. The reply's headers count towards it too, which makes no
  // difference at this size.
  while (got < content.size() / 2) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // Fails the test if the relay ends the reply early, which would otherwise leave the loop
    // running for ever on 0 bytes.
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ::close(s);

  EXPECT_EQ(leftOnceSettled(id, 1), 1) << "the cut download was given back";
  auto whole = http.Get(("/api/files/" + id + "/download").c_str(),
                        httplib::Headers{{"Authorization", "Bearer " + bob}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), content.size());
  EXPECT_EQ(whole->get_header_value("X-Mervanto-Downloads-Left"), "0");
  // Delivered in full, that one was the last.
  for (int i = 0; i < 100 && left(id) != -1; ++i) {
    // Waits for the record to go, up to 5 seconds, since the relay may settle the delivery just
    // after the client has the last byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(getJson(http, "/api/files/" + id + "/download", bob).status, 404);
}

TEST_F(DeliveryTest, RangeIsIgnoredAndCostsOneDownloadLikeAnyOther) {
  std::string id = sentToBob("0123456789abcdef", "3");
  // A range from the start, one wholly past the 16 bytes, one counted from the end and a list of
  // two. Each must get the whole file with 200, not 206 or 416.
  for (const char* range : {"bytes=0-3", "bytes=100-200", "bytes=-2", "bytes=0-0,5-6"}) {
    // Three downloads for four ranges: the count goes 3, 2, 1 and then -1 once the file is gone,
    // so the fourth request takes the 404 branch.
    int64_t before = left(id);
    auto r = http.Get(("/api/files/" + id + "/download").c_str(),
                      httplib::Headers{{"Authorization", "Bearer " + bob}, {"Range", range}});
    ASSERT_TRUE(r) << range;
    if (before <= 0) {
      EXPECT_EQ(r->status, 404) << range << ": the third download was the last";
      continue;
    }
    EXPECT_EQ(r->status, 200) << range;
    EXPECT_EQ(r->body, "0123456789abcdef") << range;
    EXPECT_TRUE(r->get_header_value("Content-Range").empty()) << range;
    int64_t expected = before == 1 ? -1 : before - 1;  // after the last, the file is gone
    // Waits for the count to settle before the next range is tried, as the next turn reads its
    // starting count from the record.
    EXPECT_EQ(leftOnceSettled(id, expected), expected) << range;
  }
}

}  // namespace
}  // namespace mervanto::relay::test
