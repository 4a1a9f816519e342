/*
 * Plays the relay for tests: an HTTP server on a free loopback port, inside the test process, that
 * answers from maps in memory. A client asks for a challenge, signs it and trades it for a token,
 * to sign in or to verify a registration; checkChallenge and issueToken serve both. Handlers run
 * on the server's threads while the test uses the same maps, so mu_ guards them. The helpers lock
 * mu_ themselves, so a handler must call them before it does.
 */
#include "account_server.h"

#include <fmt/format.h>

#include <chrono>

#include "openpgp/detached.h"
#include "openpgp/fingerprint.h"
#include "openpgp/read_key.h"

namespace mervanto::test {
namespace {

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  reply(res, status, Json{{"error", code}, {"message", msg}});
}

// A missing key, a value that is not a string and a body that failed to parse all give an empty
// string, so handlers need no checks of their own.
std::string text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
  return body[key].get<std::string>();
}

// Pads with zeros on the left, so hex(26, 4) is 001a. The min keeps the unsigned subtraction from
// wrapping when the number is already wider than width.
std::string hex(int n, std::size_t width) {
  std::string s = fmt::format("{:x}", n);
  return std::string(width - std::min(width, s.size()), '0') + s;
}

}  // namespace

AccountServer::AccountServer() {
  // The routes must be in place before the thread listens, and the port bound before base_ is
  // made, as checkChallenge puts base_ into the text it checks.
  routes();
  int port = http_.bind_to_any_port("127.0.0.1");
  base_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not begun yet, so the
  // destructor could otherwise wait forever for a loop that starts late.
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: a stalled download waits for stopping_, and the server's loop cannot end
// while it does. stopping_ is set under mu_ so that a waiter about to sleep cannot miss the
// notify.
AccountServer::~AccountServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  http_.stop();
  thread_.join();
}

void AccountServer::addAccount(const std::string& email, const std::string& fingerprint,
                               const std::string& publicKey, const std::string& createdAt) {
  std::lock_guard lock(mu_);
  accounts_[email] = Account{fingerprint, publicKey, createdAt, true};
}

std::vector<RecordedRequest> AccountServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> AccountServer::paths() const {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::vector<std::string> AccountServer::signedTexts() const {
  std::lock_guard lock(mu_);
  return signedTexts_;
}

std::vector<std::string> AccountServer::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void AccountServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void AccountServer::record(const httplib::Request& req) {
  RecordedRequest r{req.method, req.path, nullptr, req.get_header_value("Authorization")};
  // The last argument turns off exceptions, so a body that is not JSON is still recorded, as a
  // discarded value. An empty one stays null.
  if (!req.body.empty()) r.body = Json::parse(req.body, nullptr, false);
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// Gives nothing when the signature is good, otherwise what was wrong. email is set as soon as the
// challenge is found, so after a failure it may be filled in but proves nothing.
std::optional<std::string> AccountServer::checkChallenge(const Json& body, std::string& email) {
  std::lock_guard lock(mu_);
  auto ch = challenges_.find(text(body, "challenge_id"));
  if (ch == challenges_.end()) return "unknown challenge";
  // Copied first, because the erase ends ch. The erase comes before the signature is checked, so a
  // wrong signature uses the challenge up too.
  std::string id = ch->first;
  Challenge challenge = ch->second;
  challenges_.erase(ch);  // single use
  email = challenge.email;
  auto account = accounts_.find(email);
  if (account == accounts_.end()) return "no such account";
  // The server's own idea of the text: its base URL, not anything the
  // client says.
  std::string signedText = "mervanto-auth-v1\n" + base_ + "\n" + id + "\n" + challenge.nonce + "\n";
  auto key = openpgp::readPublicKey(account->second.publicKey, account->second.fingerprint);
  if (!key) return "account key unreadable: " + key.error().message();
  if (auto good = openpgp::checkDetached(*key, signedText, text(body, "signature")); !good) {
    return "the signature does not match your key";
  }
  signedTexts_.push_back(signedText);
  return std::nullopt;
}

// The id must be letters and digits only, or the file routes will not match it.
void AccountServer::addFile(const std::string& id, const Json& meta, const std::string& payload) {
  std::lock_guard lock(mu_);
  files_[id] = StoredFile{meta, payload};
}

void AccountServer::addToken(const std::string& token, const std::string& email) {
  std::lock_guard lock(mu_);
  tokenOwners_[token] = email;
}

std::string AccountServer::issueToken(const std::string& email) {
  std::lock_guard lock(mu_);
  // counter_ also numbers the challenges, so on a fresh server the first challenge takes 1 and the
  // token given for it is token-2.
  std::string token = "token-" + std::to_string(++counter_);
  tokenOwners_[token] = email;
  tokens_.push_back(token);
  return token;
}

// Every handler records its request first, so refused ones show in requests() too; a path that no
// route matches is not recorded.
void AccountServer::routes() {
  http_.Post("/api/auth/challenge", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Json body = Json::parse(req.body, nullptr, false);
    std::string email = text(body, "email");
    std::lock_guard lock(mu_);
    // An unverified account gets a challenge too, since /api/register/verify needs one.
    if (!accounts_.count(email)) return refuse(res, 404, "no_account", "no account for " + email);
    // The fixed id is stored afresh at each request, so it works again after checkChallenge has
    // erased it.
    if (challengeOverride) {
      challenges_[challengeOverride->first] = Challenge{email, challengeOverride->second};
      return reply(
          res, 200,
          Json{{"challenge_id", challengeOverride->first}, {"nonce", challengeOverride->second}});
    }
    ++counter_;
    std::string id = hex(counter_, 32);
    // With counter_ at 1 the id is 1 padded to 32 digits, and the nonce is 1eef, which is 7919,
    // padded to 64.
    std::string nonce = hex(counter_ * 7919, 64);
    challenges_[id] = Challenge{email, nonce};
    reply(res, 200, Json{{"challenge_id", id}, {"nonce", nonce}});
  });

  http_.Post("/api/auth/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Refused before checkChallenge, so the challenge is not used up.
    if (refuseTokens) return refuse(res, 401, "bad_signature", *refuseTokens);
    Json body = Json::parse(req.body, nullptr, false);
    std::string email;
    if (auto problem = checkChallenge(body, email)) {
      return refuse(res, 401, "bad_signature", *problem);
    }
    std::string token = issueToken(email);
    std::lock_guard lock(mu_);
    // The overrides change only what the reply says; the token still belongs to the email whose
    // key signed.
    reply(res, 200,
          Json{{"token", token},
               {"expires_at", "2099-01-01T00:00:00Z"},
               {"email", tokenReplyEmail.empty() ? email : tokenReplyEmail},
               {"fingerprint", tokenReplyFingerprint.empty() ? accounts_[email].fingerprint
                                                             : tokenReplyFingerprint}});
  });

  http_.Post("/api/register", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Json body = Json::parse(req.body, nullptr, false);
    std::string email = text(body, "email");
    std::string publicKey = text(body, "public_key");
    auto key = openpgp::readPublicKey(publicKey, "");
    if (!key) return refuse(res, 400, "bad_key", key.error().message());
    std::string fingerprint = openpgp::fingerprintOf(*key);
    std::lock_guard lock(mu_);
    // Only a verified account blocks the email; an unverified one is replaced below, key and all.
    // count comes first because [] would add an account.
    if (accounts_.count(email) && accounts_[email].verified) {
      return refuse(res, 409, "taken", "that email is already registered");
    }
    accounts_[email] = Account{fingerprint, publicKey, "2024-03-05T10:00:00Z", false};
    reply(res, 200, Json{{"fingerprint", fingerprint}, {"message", registerMessage}});
  });

  http_.Post("/api/register/verify", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Json body = Json::parse(req.body, nullptr, false);
    // Checked before the challenge, so a wrong code leaves the challenge usable for another try.
    if (text(body, "code") != code) {
      return refuse(res, 400, "bad_code", "that code is wrong or has expired");
    }
    std::string email;
    if (auto problem = checkChallenge(body, email)) {
      return refuse(res, 401, "bad_signature", *problem);
    }
    if (email != text(body, "email")) return refuse(res, 400, "bad_email", "wrong email");
    std::string token = issueToken(email);
    std::lock_guard lock(mu_);
    accounts_[email].verified = true;
    reply(res, 200,
          Json{{"token", token},
               {"expires_at", "2099-01-01T00:00:00Z"},
               {"email", email},
               {"fingerprint", accounts_[email].fingerprint}});
  });

  http_.Get("/api/me", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(mu_);
    // The token starts after the 7 characters of the prefix: "Bearer token-2" gives token-2. A
    // header without the prefix is treated like an unknown token.
    auto owner =
        auth.starts_with("Bearer ") ? tokenOwners_.find(auth.substr(7)) : tokenOwners_.end();
    if (owner == tokenOwners_.end()) return refuse(res, 401, "unauthorized", "sign in first");
    const Account& account = accounts_[owner->second];
    reply(res, 200,
          Json{{"email", owner->second},
               {"fingerprint", meFingerprint.empty() ? account.fingerprint : meFingerprint},
               {"created_at", account.createdAt}});
  });
  http_.Get("/api/info", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    reply(res, 200,
          Json{{"max_file_bytes", maxFileBytes},
               {"max_ttl_hours", 168},
               {"max_downloads", 10},
               {"default_ttl_hours", 24},
               {"default_downloads", 1}});
  });
  // A stored file's record and its payload.
  http_.Get(R"(/api/files/([A-Za-z0-9]+))", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    auto file = files_.find(req.matches[1].str());
    if (file == files_.end()) return refuse(res, 404, "not_found", "no such file");
    reply(res, 200, file->second.meta);
  });
  http_.Get(R"(/api/files/([A-Za-z0-9]+)/download)", [this](const httplib::Request& req,
                                                            httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    auto file = files_.find(req.matches[1].str());
    if (file == files_.end()) return refuse(res, 404, "not_found", "no such file");
    if (downloadsLeftHeader) res.set_header("X-Mervanto-Downloads-Left", *downloadsLeftHeader);
    // Sent in pieces, so that a download the client cuts short is seen as
    // such, and so that it can stall half way.
    auto payload = std::make_shared<std::string>(file->second.payload);
    // httplib calls the provider after this handler has returned and let go of mu_. The shared
    // pointer keeps the payload alive until then, whatever becomes of files_.
    res.set_content_provider(
        payload->size(), "application/octet-stream",
        [this, payload](size_t offset, size_t, httplib::DataSink& sink) {
          // With stallAfterBytes 100000 and a payload of 200000 bytes, the pieces are 65536 and
          // 34464 bytes, and the third call waits here. Waiting lets go of mu_, so other requests
          // are still answered; false then breaks off the reply.
          if (stallAfterBytes && offset >= *stallAfterBytes) {
            std::unique_lock lock(mu_);
            released_.wait(lock, [&] { return stopping_; });
            return false;
          }
          size_t n = std::min<size_t>(64 * 1024, payload->size() - offset);
          if (stallAfterBytes) n = std::min(n, *stallAfterBytes - offset);
          if (!sink.write(payload->data() + offset, n)) return false;
          // Reached only when the last piece was written, so a download cut short or stalled is
          // not counted.
          if (offset + n == payload->size()) ++downloadsDelivered;
          return true;
        });
  });
  // An account's current key, with no history.
  http_.Get(R"(/api/users/(.*)/key)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    // Looked up by the exact email, and an unverified account is found too.
    auto account = accounts_.find(req.matches[1].str());
    if (account == accounts_.end()) return refuse(res, 404, "not_found", "no such user");
    reply(res, 200,
          Json{{"email", account->first},
               {"fingerprint", account->second.fingerprint},
               {"public_key", account->second.publicKey},
               {"history", Json::array()}});
  });
}

}  // namespace mervanto::test
