/*
 * Signs accounts in by challenge and signature, then recognises them by session token.
 * issueChallenge stores a challenge and replies with its id and nonce; exchangeToken takes that
 * challenge back, checks the account's state and the signature, and ends in openSession; signedIn
 * later turns a request's bearer token into its account. Nothing is held here between calls:
 * challenges, tokens and accounts live in the relay's storage. Storage and throttle errors go
 * through internal(), while refusals meant for the person carry their own status and code.
 */
#include "relay/api/auth.h"

#include "core/case_fold.h"
#include "core/ip.h"
#include "core/text.h"
#include "relay/blobs/digest.h"
#include "relay/api/keys.h"
#include "relay/secrets.h"

namespace mervanto::relay {

std::string authMessage(std::string_view server, std::string_view challengeId,
                        std::string_view nonce) {
  // The signature covers these exact bytes, so any change here, even to a line feed, makes
  // clients' signatures fail. With the server's URL in the text, a signature made for one relay
  // does not fit another.
  return fmt::format("mervanto-auth-v1\n{}\n{}\n{}\n", server, challengeId, nonce);
}

Outcome<std::string> canonicalEmail(std::string_view email) {
  // Every letter lower-cased, not only A to Z, as the client does.
  std::string out = lowerCase(trimSpace(email));
  auto at = out.find('@');
  // The order matters: npos is ruled out before at + 1 is used. "a@b" passes with at = 1 and size
  // 3; "@b" fails on at > 0, "a@" because at + 1 equals the size, and "a@b@c" on the second @. The
  // 254 limit counts bytes, after folding.
  bool ok = !out.empty() && out.size() <= 254 && at != std::string::npos && at > 0 &&
            at + 1 < out.size() && out.find('@', at + 1) == std::string::npos;
  // The bytes must be unsigned: as signed chars, UTF-8 bytes would be negative and fall below
  // 0x21.
  for (unsigned char c : out) {
    // Printable ASCII without the characters that would end an address in a
    // mail header, or any UTF-8 byte.
    if (c < 0x21 || c == 0x7f || std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      ok = false;
    }
  }
  // Quotes the input as it was sent, with control characters escaped by {:?}.
  if (!ok) return refuse(400, "bad_email", fmt::format("{:?} is not an email address", email));
  return out;
}

Refusal disabledRefusal(std::string_view email) {
  return Refusal{403, "account_disabled",
                 fmt::format("the account for {} is disabled on this relay; ask the relay's "
                             "administrator",
                             email)};
}

Outcome<Reply> issueChallenge(Relay& relay, const std::string& clientAddress,
                              std::string_view rawEmail) {
  // Each challenge is a row and a signature check to come: limited per
  // address and per account. Only a request that names an email counts.
  auto email = canonicalEmail(rawEmail);
  if (!email) return std::unexpected(email.error());
  // An empty result means go ahead; a value is the wait passed on as Retry-After. This limit comes
  // first, so a request then refused by the account limit has already been through it.
  auto addressWait =
      relay.throttles().challengeByAddress.take(clientKey(clientAddress), relay.now());
  if (!addressWait) return internal(addressWait.error());
  if (*addressWait) {
    return tooMany("too many sign-in attempts from your address; try again shortly", **addressWait);
  }
  // Keyed by the canonical address, so other spellings in case share one limit. It runs before the
  // account lookup, so addresses without an account are limited too.
  auto emailWait = relay.throttles().challengeByEmail.take(*email, relay.now());
  if (!emailWait) return internal(emailWait.error());
  if (*emailWait) {
    return tooMany(fmt::format("too many sign-in attempts for {}; try again shortly", *email),
                   **emailWait);
  }
  auto account = relay.storage().accountByEmail(*email);
  if (!account) return internal(account.error());
  if (!*account) {
    return refuse(404, "no_account",
                  fmt::format("there is no account for {} on this relay; register first", *email));
  }
  if ((*account)->disabled) return std::unexpected(disabledRefusal(*email));
  Challenge c{randomHex(16), *email, randomHex(32),
              relay.now() + relay.config().lifetimes.challenge.count()};
  if (auto r = relay.storage().addChallenge(c); !r) return internal(r.error());
  return Reply{200, Json{{"challenge_id", c.id}, {"nonce", c.nonce}}};
}

Outcome<Challenge> takeChallenge(Relay& relay, std::string_view id) {
  if (id.empty()) return refuse(400, "bad_request", "challenge_id is missing");
  auto c = relay.storage().takeChallenge(id);
  if (!c) return internal(c.error());
  if (!*c) {
    return refuse(401, "bad_challenge",
                  "the sign-in challenge is unknown or was already used; please try again");
  }
  // The challenge is already used up here, expired or not. One with expiresAt 1000 is good at 999
  // and refused at 1000.
  if ((*c)->expiresAt <= relay.now()) {
    return refuse(401, "challenge_expired", "the sign-in challenge has expired; please try again");
  }
  return std::move(**c);
}

Outcome<> checkChallengeSignature(Relay& relay, const Challenge& c, const std::string& armoredKey,
                                  const std::string& signature) {
  // Rebuilt from the stored nonce and this relay's own URL; the client supplies only the id and
  // the signature.
  std::string text = authMessage(relay.config().publicUrl, c.id, c.nonce);
  SignatureJudgement judged = judgeSignature(armoredKey, text, signature, relay.now());
  if (judged.verdict == SignatureVerdict::weakHash) {
    return std::unexpected(weakHashRefusal("the sign-in challenge"));
  }
  if (judged.verdict == SignatureVerdict::clockAhead) {
    return std::unexpected(clockAheadRefusal(judged.secondsAhead));
  }
  // Catches whatever is left, so the verdicts with their own refusals must be handled above it.
  if (judged.verdict != SignatureVerdict::good) {
    return refuse(401, "bad_signature",
                  fmt::format("the signature over the sign-in challenge was not made by the key "
                              "this relay has for {}",
                              c.email));
  }
  return {};
}

// Checks nothing itself: the caller must already have established that the account may sign in.
Outcome<Reply> openSession(Relay& relay, const Account& account) {
  std::string token = randomToken();
  int64_t expires = relay.now() + relay.config().lifetimes.token.count();
  // signedIn looks the token up by the same hash, so the two must change together. The plain token
  // leaves only in the reply.
  auto added = relay.storage().addToken(sha256Hex(token), account.id, expires, relay.now());
  if (!added) return internal(added.error());
  return Reply{200, Json{{"token", token},
                         {"expires_at", rfc3339(expires)},
                         {"email", account.email},
                         {"fingerprint", account.fingerprint}}};
}

Outcome<Reply> exchangeToken(Relay& relay, const std::string& challengeId,
                             const std::string& signature) {
  // Taken before any other check, so a wrong signature also costs the challenge and the client
  // must ask for a new one.
  auto c = takeChallenge(relay, challengeId);
  if (!c) return std::unexpected(c.error());
  auto account = relay.storage().accountByEmail(c->email);
  if (!account) return internal(account.error());
  // issueChallenge does not look at verified, so an unverified account can get this far. An
  // account that no longer exists gets the same answer.
  if (!*account || !(*account)->verified) {
    return refuse(403, "not_verified",
                  fmt::format("the account for {} is not verified yet; finish with `mervanto "
                              "verify CODE` using the code from the email",
                              c->email));
  }
  // A challenge handed out just before the account was disabled.
  if ((*account)->disabled) return std::unexpected(disabledRefusal(c->email));
  // Uses the key the account has now, not the one it had when the challenge was issued.
  if (auto r = checkChallengeSignature(relay, *c, (*account)->publicKey, signature); !r) {
    return std::unexpected(r.error());
  }
  return openSession(relay, **account);
}

Outcome<Account> signedIn(Relay& relay, const http::Request& req) {
  std::string token = bearerToken(req);
  if (token.empty()) {
    return refuse(401, "sign_in_required", "sign in first: this request needs a session token");
  }
  auto account = relay.storage().accountByToken(sha256Hex(token), relay.now());
  if (!account) return internal(account.error());
  if (!*account) {
    return refuse(401, "bad_token",
                  "your session has expired or was ended; sign in again (for example with "
                  "`mervanto login`)");
  }
  return std::move(**account);
}

}  // namespace mervanto::relay
