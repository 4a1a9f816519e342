#pragma once
// An in-process relay for the account endpoints, the key lookup and the
// download of files put there by the test, on a free loopback port.
// It keeps accounts with their public keys, hands out challenges, checks the
// signed challenge text with our OpenPGP library against the account key
// (over the text it builds itself from its own base URL), and issues tokens.
// Every request is recorded, and a test can make it misbehave.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace mervanto::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  Json body;                  // null when there was none
  std::string authorization;  // the Authorization header, empty when absent
};

class AccountServer {
 public:
  AccountServer();
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }

  // An account that already exists (for login and sign-in).
  void addAccount(const std::string& email, const std::string& fingerprint,
                  const std::string& publicKey,
                  const std::string& createdAt = "2024-03-05T10:00:00Z");

  // A file the server holds: its record as GET /api/files/ID answers, and
  // the bytes its download sends.
  void addFile(const std::string& id, const Json& meta, const std::string& payload);

  // A token the server accepts for the email, as if issued earlier.
  void addToken(const std::string& token, const std::string& email);

  // What the server sends instead of a good challenge, for malformed ones.
  std::optional<std::pair<std::string, std::string>> challengeOverride;
  // Refuses every token request with this message (HTTP 401).
  std::optional<std::string> refuseTokens;
  // The email and fingerprint put into token replies (which the client must
  // not use); empty: the account's own.
  std::string tokenReplyEmail, tokenReplyFingerprint;
  // The fingerprint /api/me reports; empty: the account's own.
  std::string meFingerprint;
  // The count of downloads left that every download reply carries, as sent;
  // none: no such header.
  std::optional<std::string> downloadsLeftHeader;
  // The code a registration expects.
  std::string code = "ABCD-EFGH";
  // Downloads stop moving after this many bytes, until the server goes.
  std::optional<size_t> stallAfterBytes;
  // Downloads whose every byte the server handed to the connection.
  std::atomic<int> downloadsDelivered = 0;
  // The largest file /api/info announces.
  int64_t maxFileBytes = 100 << 20;
  // The message of a registration reply.
  std::string registerMessage = "Check alice@example.org for a code.";

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> paths() const;  // "POST /api/auth/challenge", ...
  // The texts whose signatures the server has checked and accepted.
  std::vector<std::string> signedTexts() const;
  // The tokens issued so far.
  std::vector<std::string> tokens() const;
  void clearRequests();

 private:
  struct Account {
    std::string fingerprint, publicKey, createdAt;
    bool verified = true;
  };
  struct StoredFile {
    Json meta;
    std::string payload;
  };
  struct Challenge {
    std::string email, nonce;
  };

  void routes();
  // Takes the challenge and checks its signature with the email's key; the
  // refusal message when it does not hold.
  std::optional<std::string> checkChallenge(const Json& body, std::string& email);
  std::string issueToken(const std::string& email);
  void record(const httplib::Request& req);

  httplib::Server http_;
  std::thread thread_;
  std::string base_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Challenge> challenges_;
  std::map<std::string, std::string> tokenOwners_;
  std::map<std::string, StoredFile> files_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> signedTexts_;
  std::vector<std::string> tokens_;
  int counter_ = 0;
};

}  // namespace mervanto::test
