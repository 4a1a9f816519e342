/*
 * Starts a relay on a thread of the test's own process and gives the tests short ways to talk to
 * it. The HTTP helpers all end in answer(), which turns a reply or a failed connection into one
 * plain struct. accountWithToken skips HTTP and writes through the relay's storage, while
 * runAdminOn works on the same folder and database by way of databaseFor(dir).
 */
#include "relay_fixture.h"

#include <gtest/gtest.h>

#include "relay/admin/admin.h"
#include "relay/blobs/digest.h"
#include "relay/log.h"
#include "relay/secrets.h"
#include "support/relay_process.h"
#include "test_store.h"

namespace mervanto::relay::test {

// offset_ refers into what offsetHolder_ owns, so offsetHolder_ must stay declared before it.
RunningRelay::RunningRelay(const std::filesystem::path& dir, RelayConfig config, int port)
    : port_(port ? port : mervanto::test::freeLoopbackPort()),
      offsetHolder_(std::make_shared<std::atomic<int64_t>>(0)),
      offset_(*offsetHolder_) {
  setLogging(false);
  config.listenHost = "127.0.0.1";
  config.listenPort = port_;
  config.publicUrl = url();
  config.dataDir = dir / "data";
  if (config.database.empty()) config.database = databaseFor(dir);
  config.mailDir = dir / "mail";
  // Fewer workers than a real relay's, unless the test chose its own.
  if (config.threads == RelayConfig{}.threads) config.threads = 16;
  // The clock holds its own share of the offset instead of this, so the offset lives as long as
  // any copy of the clock.
  auto offset = offsetHolder_;
  config.clock = [offset] {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset->load());
  };
  auto r = Relay::open(std::move(config));
  if (!r) throw std::runtime_error(r.error().message());
  relay_ = std::move(*r);
  thread_ = std::thread([this] { (void)relay_->run(); });
}

RunningRelay::~RunningRelay() { stop(); }

// The order matters: run() has to be told to end before the join can return, and the relay may be
// destroyed only once its thread is done with it. The null check makes a second call, such as the
// destructor's, do nothing.
void RunningRelay::stop() {
  if (!relay_) return;
  relay_->stop();
  if (thread_.joinable()) thread_.join();
  relay_.reset();
}

httplib::Client RunningRelay::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30);
  c.set_write_timeout(30);
  return c;
}

// Status -1 means that no HTTP reply came at all. A reply that is not JSON leaves body at its
// default and is still whole in raw.
Answer answer(const httplib::Result& r) {
  Answer a;
  if (!r) {
    a.status = -1;
    return a;
  }
  a.status = r->status;
  a.raw = r->body;
  a.headers = r->headers;
  auto j = parseJson(r->body);
  if (j) a.body = *j;
  return a;
}

namespace {
httplib::Headers auth(const std::string& token) {
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + token}};
}
}  // namespace

Answer postJson(httplib::Client& c, const std::string& path, const Json& body,
                const std::string& token) {
  return answer(c.Post(path.c_str(), auth(token), body.dump(), "application/json"));
}

Answer getJson(httplib::Client& c, const std::string& path, const std::string& token) {
  return answer(c.Get(path.c_str(), auth(token)));
}

Answer deleteJson(httplib::Client& c, const std::string& path, const std::string& token) {
  return answer(c.Delete(path.c_str(), auth(token)));
}

Answer upload(httplib::Client& c, const std::string& token, const UploadForm& form) {
  httplib::MultipartFormDataItems items = {
      {"recipient", form.recipient, "", ""},
      {"recipient_fingerprint", form.fingerprint, "", ""},
      {"ttl_hours", form.ttl, "", ""},
      {"max_downloads", form.downloads, "", ""},
      {"file", form.content, "payload.pgp", "application/octet-stream"},
  };
  return answer(c.Post("/api/files", auth(token), items));
}

std::string accountWithToken(Relay& relay, const std::string& email,
                             const std::string& fingerprint) {
  // Takes the steps of a registration: a pending account, its code accepted, then a token valid 30
  // * 86400 = 2592000 seconds ahead. Storage gets only the token's hash; the caller gets the token
  // itself.
  Storage& s = relay.storage();
  Account a{0, email, fingerprint, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n", false, relay.now()};
  auto saved = s.savePending(a, sha256Hex("CODE-CODE"), relay.now(), relay.now() + 3600, 5);
  EXPECT_TRUE(saved.has_value());
  auto found = s.accountByEmail(email);
  // Two checks: the lookup worked, and it found an account.
  EXPECT_TRUE(found && *found);
  auto tried = s.tryCode((*found)->id, sha256Hex("CODE-CODE"), relay.now());
  EXPECT_TRUE(tried && tried->kind == CodeAttempt::accepted);
  std::string token = randomToken();
  EXPECT_TRUE(
      s.addToken(sha256Hex(token), (*found)->id, relay.now() + 30 * 86400, relay.now()).has_value());
  return token;
}

Result<std::string> runAdminOn(const std::filesystem::path& dir, std::vector<std::string> args,
                               int64_t now) {
  args.push_back("--data");
  args.push_back((dir / "data").string());
  if (std::string db = databaseFor(dir); !db.empty()) {
    args.push_back("--database");
    args.push_back(db);
  }
  auto request = admin::parseAdmin(args, [](const char*) { return std::string(); });
  if (!request) return fail(request.error());
  return admin::runAdmin(*request, now);
}

}  // namespace mervanto::relay::test
