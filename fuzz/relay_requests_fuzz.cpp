// Requests through the relay's real route table, endpoints, JSON reading,
// sign-in and SQLite storage, without a socket. The fixture (made once per
// process in a temporary folder) has a verified account signed in with a
// known token, one stored file it sent to itself, and a sign-in challenge
// whose signature by the account key is in the seeds, so the signed-in and
// signed paths run too. The relay's clock stands still at the seeds' time.
//
// Input: "METHOD TARGET", header lines "Name: value", an empty line, then
// the body (read in pieces as the network would give it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "relay/api/routes.h"
#include "relay/blobs/digest.h"
#include "relay/log.h"
#include "relay/relay.h"
#include "relay_fixture.h"

namespace {

using namespace mervanto;
using namespace mervanto::relay;
namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("relay fixture: ") + what);
}

class Fixture {
 public:
  Fixture() { build(); }
  ~Fixture() { clear(); }

  Relay& relay() { return *relay_; }

  // Puts back what one request may have changed: the stored file, the
  // challenge, other uploads. A request that changed the account itself (a
  // key change that went through) costs a new fixture.
  void restore() {
    Storage& s = relay_->storage();
    auto account = s.accountByToken(sha256Hex(kRelayToken), kRelayNow);
    if (!account || !*account || (*account)->fingerprint != kRelayFingerprint) {
      clear();
      build();
      return;
    }
    auto lists = s.filesOf(accountId_, kRelayNow);
    check(lists.has_value(), "listing files");
    bool fileIntact = false;
    for (const StoredFile& f : lists->sent) {
      if (f.id == kRelayFileId && f.downloadsLeft == f.maxDownloads) {
        fileIntact = true;
        continue;
      }
      (void)s.deleteFile(f.id);
      relay_->blobs().remove(f.id);
    }
    if (!fileIntact) storeFile();
    (void)s.takeChallenge(kRelayChallengeId);
    addChallenge();
    // Registration codes go to files; they are of no use here.
    if (++requests_ % 1024 == 0) {
      for (const auto& entry : fs::directory_iterator(dir_ / "mail")) fs::remove(entry.path());
    }
  }

 private:
  void build() {
    setLogging(false);
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "relay_requests_XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "making a temporary folder");
    dir_ = pattern;
    RelayConfig c;
    c.publicUrl = kRelayServer;
    c.dataDir = dir_ / "data";
    c.mailDir = dir_ / "mail";
    c.mailFrom = "Relay <relay@example.org>";
    // Limits that fuzzing would otherwise reach and then stay at.
    c.throttles = ThrottleLimits{1 << 30, 1 << 30, 1 << 30, 1 << 30};
    c.quotas.reserveBytes = 0;
    c.clock = [] { return std::chrono::system_clock::from_time_t(kRelayNow); };
    auto r = Relay::openUnserved(std::move(c));
    check(r.has_value(), "opening the relay");
    relay_ = std::move(*r);

    Storage& s = relay_->storage();
    Account a{0, kRelayEmail, kRelayFingerprint, kRelayKey, false, kRelayNow};
    check(s.savePending(a, sha256Hex("CODE-CODE"), kRelayNow, kRelayNow + 3600, 5).has_value(),
          "registering");
    auto found = s.accountByEmail(kRelayEmail);
    check(found && *found, "finding the account");
    accountId_ = (*found)->id;
    auto tried = s.tryCode(accountId_, sha256Hex("CODE-CODE"), kRelayNow);
    check(tried && tried->kind == CodeAttempt::accepted, "verifying");
    check(s.addToken(sha256Hex(kRelayToken), accountId_, kRelayNow + 86400, kRelayNow).has_value(),
          "signing in");
    storeFile();
    addChallenge();
  }

  void clear() {
    relay_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void storeFile() {
    Storage& s = relay_->storage();
    (void)s.deleteFile(kRelayFileId);
    relay_->blobs().remove(kRelayFileId);
    auto w = relay_->blobs().create(kRelayFileId);
    check(w.has_value(), "creating the blob");
    const std::string content = "sealed bytes of the stored file";
    check((*w)->write(content.data(), content.size()).has_value(), "writing the blob");
    auto sha = (*w)->finish();
    check(sha.has_value(), "finishing the blob");
    StoredFile f;
    f.id = kRelayFileId;
    f.senderId = f.recipientId = accountId_;
    f.senderFingerprint = kRelayFingerprint;
    f.sizeBytes = static_cast<int64_t>(content.size());
    f.sha256 = *sha;
    f.downloadsLeft = f.maxDownloads = 3;
    f.createdAt = kRelayNow;
    f.expiresAt = kRelayNow + 86400;
    auto added = s.addFile(f, Usage{int64_t{1} << 40, 1 << 20}, kRelayNow);
    check(added && *added, "storing the file");
  }

  void addChallenge() {
    Challenge ch{kRelayChallengeId, kRelayEmail, kRelayNonce, kRelayNow + 300};
    check(relay_->storage().addChallenge(ch).has_value(), "adding the challenge");
  }

  fs::path dir_;
  std::unique_ptr<Relay> relay_;
  int64_t accountId_ = 0;
  uint64_t requests_ = 0;
};

// The body as it arrives: in pieces of a size the body's length picks.
class BodyPieces : public http::BodyReader {
 public:
  explicit BodyPieces(std::string_view body) : body_(body), piece_(body.size() % 61 + 1) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t give = std::min({n, piece_, body_.size() - at_});
    body_.copy(buf, give, at_);
    at_ += give;
    return give;
  }

 private:
  std::string_view body_;
  size_t piece_;
  size_t at_ = 0;
};

bool needsSession(std::string_view path) {
  return path == "/api/me" || path == "/api/key" || path.starts_with("/api/files") ||
         path.starts_with("/api/users/");
}

std::string_view nextLine(std::string_view& in) {
  size_t eol = in.find('\n');
  std::string_view line = in.substr(0, eol);
  in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string_view start = nextLine(in);
  size_t space = start.find(' ');
  if (space == std::string_view::npos) return 0;
  auto path = http::decodedPath(start.substr(space + 1));
  if (!path) return 0;
  http::Request req;
  std::string method(start.substr(0, space));
  req.head = method == "HEAD";
  req.method = req.head ? "GET" : method;
  req.path = std::move(*path);
  req.clientAddress = "192.0.2.7";
  for (std::string_view line = nextLine(in); !line.empty(); line = nextLine(in)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  BodyPieces body(in);
  req.body = &body;

  http::Response res = answer(fixture.relay(), req);
  // A 500 is the relay failing at its own work, never the client's fault.
  if (res.status < 200 || res.status > 599 || res.status == 500) std::abort();
  // Without a session nothing of an account's is answered.
  if (needsSession(req.path) && !req.hasHeader("Authorization") && res.status < 300) std::abort();
  if (res.contentType == "application/json" && !parseJson(res.body)) std::abort();
  if (res.file) {
    if (res.file->fd < 0 || res.file->size < 0) std::abort();
    ::close(res.file->fd);
    res.file->finished(size % 2 == 0);
  }
  fixture.restore();
  return 0;
}
