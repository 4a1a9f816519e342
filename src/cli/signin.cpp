#include "cli/signin.h"


#include "cli/app.h"
#include "cli/patterns.h"
#include "net/records.h"

namespace mervanto {
namespace {

// A stored token must have more than this left to be used again, so that it
// does not run out in the middle of the command.
constexpr Duration kSessionMargin = 60 * kSecond;

}  // namespace

std::string authMessage(std::string_view server, std::string_view challengeID,
                        std::string_view nonce) {
  return fmt::format("mervanto-auth-v1\n{}\n{}\n{}\n", server, challengeID, nonce);
}

bool sessionUsable(const Session& session, std::string_view server, const Config& account,
                   const Time& now) {
  return !session.Token.empty() && session.Server == server && session.Email == account.Email &&
         session.Fingerprint == account.Fingerprint && session.ExpiresAt.sub(now) > kSessionMargin;
}

Result<SignedChallenge> App::signChallenge(std::string_view email, std::string_view keyRef) {
  challengeReply challenge;
  if (auto asked = client->call("POST", "/api/auth/challenge",
                                RequestBody{{"email", std::string(email)}}, into(challenge));
      !asked) {
    return Unexpected(asked.error());
  }
  // The text is signed with the account key: nothing but the expected form
  // may go into it.
  if (!isChallengeID(challenge.ChallengeID) || !isNonce(challenge.Nonce)) {
    return fail("the server sent a malformed sign-in challenge");
  }
  auto signature =
      gpg.DetachSign(keyRef, authMessage(server, challenge.ChallengeID, challenge.Nonce));
  if (!signature) return Unexpected(signature.error());
  return SignedChallenge{challenge.ChallengeID, std::move(*signature)};
}

Result<> App::signIn() {
  if (auto ok = requireAccount(); !ok) return ok;

  // A session file that is missing, a link or unreadable only means a new
  // sign-in.
  Session stored;
  if (!store.load(kSessionFile, stored)) stored = Session{};
  if (sessionUsable(stored, server, cfg, Time::now())) {
    client->token = stored.Token;
    return {};
  }

  auto signedChallenge = signChallenge(cfg.Email, cfg.Fingerprint);
  if (!signedChallenge) return Unexpected(signedChallenge.error());
  tokenReply token;
  if (auto traded = client->call("POST", "/api/auth/token",
                                 RequestBody{{"challenge_id", signedChallenge->challengeID},
                                             {"signature", signedChallenge->signature}},
                                 into(token));
      !traded) {
    return fail("sign-in failed: {}", traded.error());
  }
  return saveSession(token.Token, token.ExpiresAt);
}

Result<> App::saveSession(const std::string& token, const Time& expiresAt) {
  // Set first: the rest of this command is signed in even if the file
  // cannot be written.
  client->token = token;
  return store.save(kSessionFile, Session{server, cfg.Email, cfg.Fingerprint, token, expiresAt});
}

}  // namespace mervanto
