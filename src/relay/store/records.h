#pragma once
// What the relay keeps: accounts with their key history, sign-in challenges
// and sessions, pending registration codes and stored files. Times are whole
// seconds since the Unix epoch, UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mervanto::relay {

struct Account {
  int64_t id = 0;
  std::string email;        // canonical: trimmed, lower case
  std::string fingerprint;  // upper-case hex of the current key
  std::string publicKey;    // the current key, ASCII-armored
  bool verified = false;    // false until the emailed code was entered
  int64_t createdAt = 0;
  // Disabled by an administrator: no sign-in, no new registration, no files
  // sent to it; what it has stored stays until it expires.
  bool disabled = false;
  int64_t lastSignIn = 0;  // 0: never signed in
};

struct Transition {
  std::string statement;
  std::string oldSignature;
  std::string newSignature;
};

// An earlier key of an account and the signed statement that replaced it.
struct KeyHistoryEntry {
  std::string fingerprint;
  std::string publicKey;
  std::optional<Transition> transition;
  int64_t replacedAt = 0;
};

struct Challenge {
  std::string id;     // 32 lower-case hex
  std::string email;  // the account it was issued for
  std::string nonce;  // 64 lower-case hex
  int64_t expiresAt = 0;
};

struct StoredFile {
  std::string id;  // 22 letters and digits
  int64_t senderId = 0;
  std::string senderEmail;
  std::string senderFingerprint;
  int64_t recipientId = 0;
  std::string recipientEmail;
  int64_t sizeBytes = 0;
  std::string sha256;  // lower-case hex
  int64_t downloadsLeft = 0;
  int64_t maxDownloads = 0;
  int64_t expiresAt = 0;
  int64_t createdAt = 0;
  // Downloads taken and not yet finished (delivered or given back).
  int64_t inFlight = 0;
};

struct FileLists {
  std::vector<StoredFile> received;
  std::vector<StoredFile> sent;
};

}  // namespace mervanto::relay
