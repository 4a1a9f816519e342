/*
 * Handles an account's life on the relay: registering an email with a key, proving the mailed
 * code, and later replacing, refreshing or looking up the key. Registration saves a pending
 * account with a hash of the code and mails the code; verification needs both that code and a
 * signature by the registered key, then opens a session. Key changes also need a signed challenge,
 * and a rotation adds a statement signed by the old and new keys, which is kept in the history
 * that lookups return. State lives in the relay's storage and throttles, so the functions here
 * keep nothing between requests.
 */
#include "relay/api/accounts.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/ip.h"
#include "core/text.h"
#include "relay/api/auth.h"
#include "relay/blobs/digest.h"
#include "relay/api/keys.h"
#include "relay/log.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace {

// Codes are mailed as ABCD-EFGH; a person may type them in any case, with
// spaces, or without the dash. Gives the mailed form, or nothing when the
// text cannot be a code at all (such a typo spends no attempt).
std::optional<std::string> normalizeCode(const std::string& typed) {
  // Spaces, tabs and dashes are dropped and the dash is put back at a fixed place, so "abcd efgh",
  // "abcdefgh" and "ABCD-EFGH" all give ABCD-EFGH. The result must match the mailed text exactly,
  // because only hashes of the two are compared.
  std::string letters;
  for (char ch : typed) {
    if (ch == ' ' || ch == '\t' || ch == '-') continue;
    // The cast matters: passing a negative char to isalpha or toupper is undefined behaviour, and
    // bytes outside ASCII may be negative.
    if (!std::isalpha(static_cast<unsigned char>(ch))) return std::nullopt;
    letters.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  if (letters.size() != 8) return std::nullopt;
  // Looks at the typed text, since letters no longer holds any dash. One dash may stand anywhere;
  // two or more are refused.
  size_t dashes = std::count(typed.begin(), typed.end(), '-');
  if (dashes > 1) return std::nullopt;
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

// How far a statement's date may be from the relay's clock: enough for
// clocks that are a little off, too little to back- or forward-date a change.
constexpr int64_t kStatementSkew = 5 * 60;

// A key change is dated now, and after the change before it, so that every
// client orders the history the same way and a replaced key never looks
// current.
Outcome<> statementInTime(Relay& relay, const Account& account, const StatementFacts& facts) {
  // The clock is read once so that both bounds use the same moment. With now at 1000, dates from
  // 700 to 1300 pass; 1301 is refused as 301 seconds ahead.
  int64_t now = relay.now();
  if (facts.date > now + kStatementSkew) return std::unexpected(clockAheadRefusal(facts.date - now));
  if (facts.date < now - kStatementSkew) {
    return refuse(400, "bad_statement",
                  fmt::format("the key change statement is dated {}, but the relay's clock says "
                              "{}; check this computer's clock and try again",
                              rfc3339(facts.date), rfc3339(now)));
  }
  auto history = relay.storage().keyHistory(account.id);
  if (!history) return internal(history.error());
  // Looks at the whole history, so the check does not depend on the order storage returns it in.
  // Entries without a transition, or whose statement cannot be read, set no bound; a date equal to
  // an earlier one passes.
  for (const KeyHistoryEntry& e : *history) {
    if (!e.transition) continue;
    auto earlier = readStatement(e.transition->statement);
    if (earlier && earlier->date > facts.date) {
      return refuse(400, "bad_statement",
                    fmt::format("the key change statement is dated {}, before the account's "
                                "last key change ({})",
                                rfc3339(facts.date), rfc3339(earlier->date)));
    }
  }
  return {};
}

// Whole minutes are shown, rounded down: a lifetime of 900 seconds reads as 15 minutes, one of 90
// seconds as 1.
Mail codeMail(const std::string& to, const std::string& code, const RelayConfig& config) {
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(config.lifetimes.code).count();
  return Mail{to, "Your Mervanto code: " + code,
              fmt::format("Your Mervanto code is\n\n    {}\n\n"
                          "Finish registering with:\n\n    mervanto verify {}\n\n"
                          "The code works for {} minutes. If you did not ask for it, ignore this "
                          "mail: nothing happens without the code.\n\n{}\n",
                          code, code, minutes, config.publicUrl)};
}

// A team's relay may register only its own addresses; accounts made before
// the list was set keep working.
Outcome<> domainAllowed(const RelayConfig& config, const std::string& email) {
  // An empty list means no restriction, not that nobody may register.
  const auto& allowed = config.allowEmailDomains;
  if (allowed.empty()) return {};
  // The domain must equal an entry exactly: with example.com on the list, an address at
  // mail.example.com is refused.
  std::string domain = email.substr(email.find('@') + 1);
  if (std::find(allowed.begin(), allowed.end(), domain) != allowed.end()) return {};
  std::string list;
  // Joins the entries for reading: three give "a, b or c", two give "a or b".
  for (size_t i = 0; i < allowed.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + allowed[i];
  }
  return refuse(403, "email_domain_not_allowed",
                fmt::format("{} can't be registered here: this relay registers only addresses "
                            "at {}",
                            email, list));
}

// An account still waiting for its code gets the same 404 as one that does not exist. The two
// tests on account are separate: the first is a storage failure, the second an empty lookup.
Outcome<Account> verifiedAccount(Relay& relay, const std::string& email) {
  auto account = relay.storage().accountByEmail(email);
  if (!account) return internal(account.error());
  if (!*account || !(*account)->verified) {
    return refuse(404, "no_account", fmt::format("there is no account for {} on this relay", email));
  }
  return std::move(**account);
}

// Ties a challenge to the account in the request; without it, a challenge issued for one email
// could be answered for another. The comparison is exact, so callers pass the canonical email.
Outcome<> sameEmail(const Challenge& c, const std::string& email) {
  if (c.email != email) {
    return refuse(401, "bad_challenge", "the sign-in challenge was issued for another account");
  }
  return {};
}

}  // namespace

// Goes from checks to throttles to storage to mail. The mail comes last because the code has to be
// on record before anyone can type it in.
Outcome<Reply> registerAccount(Relay& relay, const std::string& clientAddress,
                               const std::string& rawEmail, const std::string& publicKey) {
  // Each registration mails someone: limited per sender and per address.
  // Only one that could mail anyone counts, so that nonsense grows no count.
  auto email = canonicalEmail(rawEmail);
  if (!email) return std::unexpected(email.error());
  if (auto r = domainAllowed(relay.config(), *email); !r) return std::unexpected(r.error());
  // The result has two layers: the outer one fails when the count could not be kept, the inner one
  // holds a wait only when the limit is reached. A failure refuses the registration instead of
  // letting it through uncounted.
  auto addressWait =
      relay.throttles().registerByAddress.take(clientKey(clientAddress), relay.now());
  if (!addressWait) return internal(addressWait.error());
  if (*addressWait) {
    return tooMany("too many registrations from your address; try again later", **addressWait);
  }
  // Taken only after the address limit has let the request through, so a sender who is already
  // blocked does not use up the count of the email they name.
  auto emailWait = relay.throttles().registerByEmail.take(*email, relay.now());
  if (!emailWait) return internal(emailWait.error());
  if (*emailWait) {
    return tooMany(fmt::format("too many registrations for {}; try again later", *email), **emailWait);
  }
  auto fingerprint = acceptAccountKey(publicKey, *email, relay.now());
  if (!fingerprint) return std::unexpected(fingerprint.error());

  // The plain code exists only here and in the mail; storage gets its hash, so it cannot be read
  // back later. verifyAccount hashes the typed code in the same dashed form.
  std::string code = randomCode();
  Account pending{0, *email, *fingerprint, publicKey, false, relay.now()};
  const Lifetimes& life = relay.config().lifetimes;
  auto saved = relay.storage().savePending(pending, sha256Hex(code), relay.now(),
                                           relay.now() + life.code.count(), life.codeAttempts);
  if (!saved) return internal(saved.error());
  // Every result but saved returns, so a code that storage did not take is never mailed.
  switch (saved->kind) {
    case PendingResult::disabled:
      return std::unexpected(disabledRefusal(*email));
    case PendingResult::alreadyRegistered:
      return refuse(409, "already_registered",
                    fmt::format("{} already has an account here; sign in with `mervanto login "
                                "--email {} --key KEY`",
                                *email, *email));
    case PendingResult::heldByOtherKey:
      // The first registrant keeps the email until their code expires;
      // otherwise anyone could break someone else's verification.
      return refuse(409, "registration_pending",
                    fmt::format("{} is waiting to be verified with another key; the code mailed "
                                "for it works until {}, and only after that can it be "
                                "registered with a different key",
                                *email, rfc3339(saved->liveUntil)));
    case PendingResult::attemptsUsedUp:
      // The last field is the time left to wait: liveUntil 1900 with the clock at 1000 gives 900.
      return std::unexpected(Refusal{
          429, "too_many_attempts",
          fmt::format("too many wrong codes for {}; register again after {}", *email,
                      rfc3339(saved->liveUntil)),
          saved->liveUntil - relay.now()});
    case PendingResult::saved:
      break;
  }
  // The pending registration is already saved at this point and is not withdrawn when sending
  // fails. The mailer's own error goes to the log, while the caller gets a general message.
  if (auto sent = relay.mailer().send(codeMail(*email, code, relay.config())); !sent) {
    logLine(fmt::format("mail to a new account failed: {}", sent.error().message()));
    return refuse(502, "mail_failed",
                  fmt::format("the relay could not send the code to {}; try again later", *email));
  }
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(life.code).count();
  return Reply{200, Json{{"fingerprint", *fingerprint},
                         {"message", fmt::format("We emailed a code to {}. It works for {} minutes.",
                                                 *email, minutes)}}};
}

// Ends in a session, so a newly verified user need not sign in separately. Each check returns on
// failure, and tryCode, the step that spends an attempt, comes after all the others.
Outcome<Reply> verifyAccount(Relay& relay, const std::string& rawEmail, const std::string& code,
                             const std::string& challengeId, const std::string& signature) {
  auto email = canonicalEmail(rawEmail);
  if (!email) return std::unexpected(email.error());
  auto found = relay.storage().accountByEmail(*email);
  if (!found) return internal(found.error());
  if (!*found) {
    return refuse(404, "no_registration",
                  fmt::format("nothing is waiting to be verified for {}; run `mervanto register` "
                              "first",
                              *email));
  }
  Account account = std::move(**found);
  if (account.verified) {
    return refuse(409, "already_verified",
                  fmt::format("{} is already verified; sign in with `mervanto login`", *email));
  }
  // Runs before the challenge is taken, so text that cannot be a code goes no further.
  auto typed = normalizeCode(code);
  if (!typed) {
    return refuse(400, "bad_code",
                  fmt::format("{:?} is not a code; codes look like ABCD-EFGH (letters only)",
                              code));
  }
  // The challenge proves the caller holds the registered key before any
  // attempt at the code is spent.
  auto c = takeChallenge(relay, challengeId);
  if (!c) return std::unexpected(c.error());
  if (auto r = sameEmail(*c, *email); !r) return std::unexpected(r.error());
  if (auto r = checkChallengeSignature(relay, *c, account.publicKey, signature); !r) {
    return std::unexpected(r.error());
  }
  auto attempt = relay.storage().tryCode(account.id, sha256Hex(*typed), relay.now());
  if (!attempt) return internal(attempt.error());
  switch (attempt->kind) {
    case CodeAttempt::accepted:
      // The copy was read before the code was accepted and still says unverified; it is brought up
      // to date before openSession sees it.
      account.verified = true;
      return openSession(relay, account);
    case CodeAttempt::wrong:
      return refuse(400, "wrong_code",
                    fmt::format("that code is not right; check the email and try again ({} "
                                "attempt{} left)",
                                attempt->attemptsLeft, attempt->attemptsLeft == 1 ? "" : "s"));
    case CodeAttempt::exhausted:
      return refuse(429, "too_many_attempts",
                    "too many wrong codes; run `mervanto register` again to get a new code once "
                    "this one has expired");
    case CodeAttempt::expired:
      return refuse(410, "code_expired",
                    "the code has expired; run `mervanto register` again to get a new code");
    // Reached when the account exists but holds no code to compare; it leaves the switch for the
    // shared refusal below.
    case CodeAttempt::noCode:
      break;
  }
  return refuse(404, "no_registration",
                "no code is waiting for this account; run `mervanto register` again");
}

Outcome<Reply> describeAccount(Relay& relay, const http::Request& req) {
  auto account = signedIn(relay, req);
  if (!account) return std::unexpected(account.error());
  return Reply{200, Json{{"email", account->email},
                         {"fingerprint", account->fingerprint},
                         {"created_at", rfc3339(account->createdAt)}}};
}

// Needs a session, a challenge signed by the new key, and a statement signed by both keys. Storage
// is changed only after all of these pass, so a refusal on the way leaves the current key in
// place.
Outcome<Reply> rotateKey(Relay& relay, const http::Request& req, const KeyChange& change) {
  auto account = signedIn(relay, req);
  if (!account) return std::unexpected(account.error());
  auto newFingerprint = acceptAccountKey(change.publicKey, account->email, relay.now());
  if (!newFingerprint) return std::unexpected(newFingerprint.error());
  // A new copy of the same key has the same fingerprint and needs no statement or history entry,
  // so it belongs to refreshKey.
  if (*newFingerprint == account->fingerprint) {
    return refuse(409, "same_key",
                  "that is already your account's key; to upload a new copy of it, run "
                  "`mervanto key refresh`");
  }
  // The new key proves itself with a fresh challenge.
  auto c = takeChallenge(relay, change.challengeId);
  if (!c) return std::unexpected(c.error());
  if (auto r = sameEmail(*c, account->email); !r) return std::unexpected(r.error());
  if (auto r = checkChallengeSignature(relay, *c, change.publicKey, change.signature); !r) {
    return std::unexpected(r.error());
  }
  // The statement must name this account and exactly this pair of keys, and
  // carry good signatures by both, or contacts could not follow the change.
  auto facts = readStatement(change.statement);
  if (!facts) {
    return refuse(400, "bad_statement", "the key change statement is missing or malformed");
  }
  // The statement may write the email with capitals, so its ASCII letters are folded before
  // comparing with the account's own.
  if (asciiLower(facts->email) != account->email) {
    return refuse(400, "bad_statement",
                  fmt::format("the key change statement is for {}, not {}", facts->email,
                              account->email));
  }
  if (facts->oldFingerprint != account->fingerprint || facts->newFingerprint != *newFingerprint) {
    return refuse(400, "bad_statement",
                  fmt::format("the key change statement must name the current key {} and the new "
                              "key {}",
                              account->fingerprint, *newFingerprint));
  }
  if (auto r = statementInTime(relay, *account, *facts); !r) return std::unexpected(r.error());
  // Holds references only; they stay valid because account and change outlive the loop.
  struct Signer {
    const std::string& key;
    const std::string& signature;
    const char* whose;
  };
  // The current key is judged first, so when both signatures are bad the message names that one.
  // Both cover the same statement text, byte for byte as it will be stored.
  for (const Signer& s : {Signer{account->publicKey, change.oldSignature, "your current key"},
                          Signer{change.publicKey, change.newSignature, "the new key"}}) {
    SignatureJudgement judged =
        judgeSignature(s.key, change.statement, s.signature, relay.now());
    if (judged.verdict == SignatureVerdict::weakHash) {
      return std::unexpected(weakHashRefusal("the key change statement"));
    }
    if (judged.verdict == SignatureVerdict::clockAhead) {
      return std::unexpected(clockAheadRefusal(judged.secondsAhead));
    }
    // Comes after the two verdicts that have their own advice; whatever else is not good ends
    // here.
    if (judged.verdict != SignatureVerdict::good) {
      return refuse(401, "bad_signature",
                    fmt::format("the key change statement is not signed by {}", s.whose));
    }
  }
  // Records the key being replaced together with the statement that leads away from it, so a
  // client holding the old key can check the step to the next one.
  KeyHistoryEntry old{account->fingerprint, account->publicKey,
                      Transition{change.statement, change.oldSignature, change.newSignature},
                      relay.now()};
  // False means the account's key was no longer the one read at the start, as when two rotations
  // run at once. The checks above were made against that older key, so the change is refused and
  // not retried.
  auto done = relay.storage().rotateKey(account->id, old, *newFingerprint, change.publicKey);
  if (!done) return internal(done.error());
  if (!*done) {
    return refuse(409, "key_changed",
                  "your account's key changed while this request ran; sign in and try again");
  }
  return Reply{200, Json{{"fingerprint", *newFingerprint}}};
}

// Works without a session: the challenge signature is the proof. Only the copy of the key changes,
// never the fingerprint, so no history entry is written.
Outcome<Reply> refreshKey(Relay& relay, const std::string& rawEmail, const std::string& publicKey,
                          const std::string& challengeId, const std::string& signature) {
  auto email = canonicalEmail(rawEmail);
  if (!email) return std::unexpected(email.error());
  auto account = verifiedAccount(relay, *email);
  if (!account) return std::unexpected(account.error());
  auto fingerprint = acceptAccountKey(publicKey, *email, relay.now());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // Keeps this route from replacing a key: a different fingerprint must go through rotateKey, with
  // its statement and both signatures.
  if (*fingerprint != account->fingerprint) {
    return refuse(409, "other_key",
                  fmt::format("that is not the key of {}'s account (the relay has {}); to change "
                              "keys, run `mervanto key rotate`",
                              *email, account->fingerprint));
  }
  auto c = takeChallenge(relay, challengeId);
  if (!c) return std::unexpected(c.error());
  if (auto r = sameEmail(*c, *email); !r) return std::unexpected(r.error());
  // Checked with the copy being uploaded: it may be the one whose expiry
  // was extended.
  if (auto r = checkChallengeSignature(relay, *c, publicKey, signature); !r) {
    return std::unexpected(r.error());
  }
  // The fingerprint goes along so that storage can notice a rotation that finished after the check
  // above; false then becomes a 409.
  auto done = relay.storage().refreshKey(account->id, *fingerprint, publicKey);
  if (!done) return internal(done.error());
  if (!*done) {
    return refuse(409, "key_changed",
                  "your account's key changed while this request ran; try again");
  }
  return Reply{200, Json{{"fingerprint", *fingerprint}}};
}

// Any signed-in account may ask about any verified one. The history comes with the current key so
// that a client that knows an older key can follow the signed statements forward.
Outcome<Reply> userKey(Relay& relay, const http::Request& req, const std::string& rawEmail) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto email = canonicalEmail(rawEmail);
  if (!email) return std::unexpected(email.error());
  auto account = verifiedAccount(relay, *email);
  if (!account) return std::unexpected(account.error());
  auto history = relay.storage().keyHistory(account->id);
  if (!history) return internal(history.error());
  Json entries = Json::array();
  for (const KeyHistoryEntry& e : *history) {
    Json entry{{"fingerprint", e.fingerprint}, {"public_key", e.publicKey}};
    if (e.transition) {
      entry["transition"] = Json{{"statement", e.transition->statement},
                                 {"old_signature", e.transition->oldSignature},
                                 {"new_signature", e.transition->newSignature}};
    } else {
      // Written as an explicit null, so every entry has the same three fields and clients need not
      // test whether the field exists.
      entry["transition"] = nullptr;
    }
    entries.push_back(std::move(entry));
  }
  return Reply{200, Json{{"email", account->email},
                         {"fingerprint", account->fingerprint},
                         {"public_key", account->publicKey},
                         {"history", std::move(entries)}}};
}

}  // namespace mervanto::relay
