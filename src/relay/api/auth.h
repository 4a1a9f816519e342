#pragma once
// Sign-in by signed challenge, and sessions: the relay hands out a
// single-use, short-lived challenge for an account; the account key signs
// the challenge text; a good signature opens a session whose random token
// is stored only as its hash.
#include "relay/http/message.h"

#include <string>
#include <string_view>

#include "relay/api/refusal.h"
#include "relay/api/wire.h"
#include "relay/relay.h"
#include "relay/store/records.h"

namespace mervanto::relay {

// The exact text a client signs: four lines, each ended by a line feed.
std::string authMessage(std::string_view server, std::string_view challengeId,
                        std::string_view nonce);

// Trimmed, lower case; refused when it cannot be a mail address (this also
// keeps line breaks out of the mail headers it goes into).
Outcome<std::string> canonicalEmail(std::string_view email);

// An account an administrator disabled: it can't sign in, register again
// or be sent files.
Refusal disabledRefusal(std::string_view email);

// POST /api/auth/challenge
Outcome<Reply> issueChallenge(Relay& relay, const std::string& clientAddress,
                              std::string_view email);
// Takes (uses up) a challenge, refusing one that is unknown, used or expired.
Outcome<Challenge> takeChallenge(Relay& relay, std::string_view id);
// The challenge text signed by armoredKey? Refuses otherwise.
Outcome<> checkChallengeSignature(Relay& relay, const Challenge& c, const std::string& armoredKey,
                                  const std::string& signature);
// A new session for a verified account: the token reply.
Outcome<Reply> openSession(Relay& relay, const Account& account);
// POST /api/auth/token
Outcome<Reply> exchangeToken(Relay& relay, const std::string& challengeId,
                             const std::string& signature);
// The account whose bearer token the request carries.
Outcome<Account> signedIn(Relay& relay, const http::Request& req);

}  // namespace mervanto::relay
