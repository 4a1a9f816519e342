#pragma once
// Sign-in by a signed challenge: the server hands out a challenge, the
// account key signs a fixed text built from it (through gpg), and the
// signature is traded for a bearer token. The token is kept in session.json
// with the server, email and key it belongs to and reused while more than a
// minute of it is left. signChallenge, signIn and saveSession are operations
// of App (declared with it); this header holds what stands apart from it.
#include <string>
#include <string_view>

#include "cli/store.h"
#include "core/time.h"

namespace mervanto {

// The exact text the account key signs: four lines, each ended by "\n".
std::string authMessage(std::string_view server, std::string_view challengeID,
                        std::string_view nonce);

// Whether a stored session can stand in for a new sign-in on this server for
// this account at `now`: a token for exactly this server, email and key with
// more than 60 seconds left.
bool sessionUsable(const Session& session, std::string_view server, const Config& account,
                   const Time& now);

// A challenge signed with the account key, as the server wants it back.
struct SignedChallenge {
  std::string challengeID;
  std::string signature;  // ASCII-armored detached signature of authMessage
};

}  // namespace mervanto
