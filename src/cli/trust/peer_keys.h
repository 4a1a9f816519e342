#pragma once
// A contact's keys as the server reports them, believed only as far as signed
// key changes link each earlier key to the current one. The server is not
// trusted: an earlier key counts only when every change from it up to the
// current key carries a well-formed statement for this email and this exact
// pair of fingerprints, signed by both keys. Built anew from the server's
// reply whenever it is needed; nothing of it is stored.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "net/records.h"
#include "openpgp/key.h"

namespace mervanto {

// The key that signed a file, and when it was replaced (zero for the current
// key).
struct SigningKey {
  const openpgp::Key* key = nullptr;
  Time retired;
};

struct peerKeys {
  std::string email;                            // as asked for, canonical
  openpgp::Key current;                         // passed the policy, has the email
  std::map<std::string, openpgp::Key> keys;     // every key read, by fingerprint
  std::map<std::string, bool> linked;           // true for the current key and linked ones
  std::map<std::string, Time> retired;          // linked earlier key → when it was replaced
  Time changedAt;                               // the newest verified change; zero if none

  std::string currentFingerprint() const;
  // Whether a chain of verified changes leads from this key to the current one.
  bool isLinked(const std::string& fingerprint) const;

  // The key with this fingerprint if it is linked and its primary key is not
  // revoked now.
  Result<SigningKey> signingKey(std::string_view fingerprint) const;
};

// The history from the server's key reply for email. Only a problem with the
// current key is an error; a flaw in the history ends the chain of linked
// keys there.
Result<peerKeys> buildPeerKeys(const keyReply& reply, std::string_view email);

}  // namespace mervanto
