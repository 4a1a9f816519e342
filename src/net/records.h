#pragma once
// The records that travel between the program and the relay server, and how a
// reply is read into them: keys match exactly, else without regard to letter
// case; unknown members are ignored; an absent or null member leaves the field
// empty; a member of the wrong type makes the whole reply unreadable.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace mervanto {

// The members of a JSON request: all text, sent in ascending order of keys.
using RequestBody = std::map<std::string, std::string>;

// Fills a reply record from the reply's JSON; an empty one reads nothing.
using ReplyReader = std::function<Result<>(const Json&)>;

// The error of a reply whose status is 300 or more.
struct APIError {
  int64_t Status = 0;
  std::string Code;     // "error": kept, never shown
  std::string Message;  // "message": the server's sentence for the user

  // Message, or "server returned HTTP %d" when there is none.
  std::string text() const;
  // The error a caller returns: of kind api, with the status.
  Error error() const;
};

struct challengeReply {
  std::string ChallengeID;
  std::string Nonce;
};

struct tokenReply {
  std::string Token;
  Time ExpiresAt;
  std::string Email;
  std::string Fingerprint;
};

// The signed statement that replaced a key by the next newer one.
struct transition {
  std::string Statement;
  std::string OldSignature;
  std::string NewSignature;
};

struct historyEntry {
  std::string Fingerprint;
  std::string PublicKey;
  std::optional<transition> Transition;  // absent when the change was not signed
};

struct keyReply {
  std::string Email;
  std::string Fingerprint;
  std::string PublicKey;
  std::vector<historyEntry> History;  // oldest first
};

struct fileMeta {
  std::string ID;
  std::string Sender;
  std::string SenderFingerprint;
  std::string Recipient;
  int64_t SizeBytes = 0;
  std::string SHA256;
  int64_t DownloadsLeft = 0;
  int64_t MaxDownloads = 0;
  std::string Status;
  Time ExpiresAt;
  Time CreatedAt;
};

// Elements of a file list: fileMeta's members with the other party beside them.
struct receivedFile : fileMeta {
  std::string From;
};
struct sentFile : fileMeta {
  std::string To;
};

struct listReply {
  std::vector<receivedFile> Received;
  std::vector<sentFile> Sent;
};

struct uploadReply {
  std::string ID;
  std::string URL;
  std::string Recipient;
  int64_t SizeBytes = 0;
  int64_t MaxDownloads = 0;
  Time ExpiresAt;
};

struct serverInfo {
  int64_t MaxFileBytes = 0;
  int64_t MaxTTLHours = 0;
  int64_t MaxDownloads = 0;
  int64_t DefaultTTLHours = 0;
  int64_t DefaultDownloads = 0;
  // The server takes an upload as a chunked body while it is being made;
  // without it, only a body of announced length.
  bool UploadStreaming = false;
};

// Reply to a registration.
struct registerReply {
  std::string Fingerprint;
  std::string Message;
};

// Reply to the account query.
struct accountReply {
  std::string Email;
  std::string Fingerprint;
  Time CreatedAt;
};

// Reply to a key rotation.
struct rotateReply {
  std::string Fingerprint;
};

Result<> readReply(const Json& j, APIError& r);
Result<> readReply(const Json& j, challengeReply& r);
Result<> readReply(const Json& j, tokenReply& r);
Result<> readReply(const Json& j, transition& r);
Result<> readReply(const Json& j, historyEntry& r);
Result<> readReply(const Json& j, keyReply& r);
Result<> readReply(const Json& j, fileMeta& r);
Result<> readReply(const Json& j, receivedFile& r);
Result<> readReply(const Json& j, sentFile& r);
Result<> readReply(const Json& j, listReply& r);
Result<> readReply(const Json& j, uploadReply& r);
Result<> readReply(const Json& j, serverInfo& r);
Result<> readReply(const Json& j, registerReply& r);
Result<> readReply(const Json& j, accountReply& r);
Result<> readReply(const Json& j, rotateReply& r);

// The reader that fills record, for call, upload and decodeResponse.
template <class T>
ReplyReader into(T& record) {
  return [&record](const Json& j) { return readReply(j, record); };
}

}  // namespace mervanto
