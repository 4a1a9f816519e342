#pragma once
// Accounts and their keys: registration with an emailed code, the account
// query, key rotation with a signed statement, key refresh, and a user's key
// with its history.
#include "relay/http/message.h"

#include "relay/api/wire.h"
#include "relay/relay.h"

namespace mervanto::relay {

Outcome<Reply> registerAccount(Relay& relay, const std::string& clientAddress,
                               const std::string& email, const std::string& publicKey);
Outcome<Reply> verifyAccount(Relay& relay, const std::string& email, const std::string& code,
                             const std::string& challengeId, const std::string& signature);
Outcome<Reply> describeAccount(Relay& relay, const http::Request& req);

struct KeyChange {
  std::string publicKey, challengeId, signature;
  std::string statement, oldSignature, newSignature;
};
Outcome<Reply> rotateKey(Relay& relay, const http::Request& req, const KeyChange& change);
Outcome<Reply> refreshKey(Relay& relay, const std::string& email, const std::string& publicKey,
                          const std::string& challengeId, const std::string& signature);
Outcome<Reply> userKey(Relay& relay, const http::Request& req, const std::string& email);

}  // namespace mervanto::relay
