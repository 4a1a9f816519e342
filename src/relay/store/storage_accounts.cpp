/*
 * Keeps account rows and what hangs on them: registration codes, the current key and its history,
 * sign-in challenges and session tokens. Registration passes through savePending, which stores a
 * code hash, and tryCode, which spends an attempt and marks the account verified; signing in uses
 * a challenge and then a token, which accountByToken turns back into an account. Operations that
 * change several tables do it in one transaction, while the single-statement ones rely on that
 * statement being atomic. Expected refusals come back as values inside a successful result, and
 * errors are kept for database failures. The last part serves administration: listing, disabling
 * and deleting accounts.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "relay/store/storage.h"

namespace mervanto::relay {
namespace {

// accountFrom reads these by position, so the order here and the indexes there must change
// together. The joined queries below spell out the same order with a u. prefix.
constexpr const char* kAccountColumns =
    "id, email, fingerprint, public_key, verified, created_at, disabled, last_sign_in";

// Reads eight consecutive columns starting at first. A NULL last_sign_in, an account that has not
// signed in yet, becomes 0.
Account accountFrom(const Statement& st, int first = 0) {
  Account a;
  a.id = st.integer(first);
  a.email = st.text(first + 1);
  a.fingerprint = st.text(first + 2);
  a.publicKey = st.text(first + 3);
  a.verified = st.integer(first + 4) != 0;
  a.createdAt = st.integer(first + 5);
  a.disabled = st.integer(first + 6) != 0;
  a.lastSignIn = st.isNull(first + 7) ? 0 : st.integer(first + 7);
  return a;
}

}  // namespace

// Finds the account whatever its state, unverified and disabled ones included, so the caller has
// to look at those flags. No match is a success holding an empty optional.
Result<std::optional<Account>> Storage::accountByEmail(std::string_view email) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare(fmt::format("SELECT {} FROM users WHERE email = ?1", kAccountColumns));
  if (!st) return fail(st.error());
  st->bind(1, email);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Account>();
  return accountFrom(*st);
}

// Decides from the existing row and its code whether the registration may proceed, then writes the
// user and the code together. A refusal sets result.kind and returns success from the body, before
// anything has been written.
Result<PendingResult> Storage::savePending(const Account& account, std::string_view codeHash,
                                           int64_t now, int64_t codeExpiresAt, int64_t attempts) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  PendingResult result;
  auto r = transaction(db, [&]() -> Result<> {
    // The LEFT JOIN keeps a user who has no code row; the code columns are then NULL, which is why
    // expires_at is tested for NULL below.
    auto find = db.prepare(
        "SELECT u.id, u.verified, u.fingerprint, c.attempts_left, c.expires_at, u.disabled "
        "FROM users u LEFT JOIN codes c ON c.user_id = u.id WHERE u.email = ?1");
    if (!find) return fail(find.error());
    find->bind(1, account.email);
    auto row = find->step();
    if (!row) return fail(row.error());
    int64_t id = 0;
    if (*row) {
      // Tested before verified, so a disabled account reports disabled even if it is also
      // verified.
      if (find->integer(5) != 0) {
        result.kind = PendingResult::disabled;
        return {};
      }
      if (find->integer(1) != 0) {
        result.kind = PendingResult::alreadyRegistered;
        return {};
      }
      id = find->integer(0);
      // A code expiring exactly at now is already dead, the same boundary tryCode uses. With no
      // live code, another key may take over the unverified account and the full number of
      // attempts applies.
      bool live = !find->isNull(4) && find->integer(4) > now;
      if (live) {
        // Also set when the same key registers again and is saved; it is then the earlier code's
        // expiry, not codeExpiresAt.
        result.liveUntil = find->integer(4);
        if (find->text(2) != account.fingerprint) {
          result.kind = PendingResult::heldByOtherKey;
          return {};
        }
        int64_t left = find->integer(3);
        // No new code is issued until the old one expires; otherwise registering again would
        // refill the guesses.
        if (left <= 0) {
          result.kind = PendingResult::attemptsUsedUp;
          return {};
        }
        // The new code inherits what remains of the old allowance. With attempts = 5 and 2 left,
        // the new code gets 2; a further registration cannot raise that while a code is live.
        attempts = std::min(attempts, left);
      }
      // The row keeps its id, so the code written below still belongs to the same user.
      auto upd = db.prepare(
          "UPDATE users SET fingerprint = ?1, public_key = ?2, created_at = ?3 WHERE id = ?4");
      if (!upd) return fail(upd.error());
      upd->bind(1, account.fingerprint).bind(2, account.publicKey).bind(3, account.createdAt);
      upd->bind(4, id);
      if (auto run = upd->run(); !run) return run;
    } else {
      auto ins = db.prepare(
          "INSERT INTO users (email, fingerprint, public_key, verified, created_at) "
          "VALUES (?1, ?2, ?3, 0, ?4) RETURNING id");
      if (!ins) return fail(ins.error());
      ins->bind(1, account.email).bind(2, account.fingerprint).bind(3, account.publicKey);
      ins->bind(4, account.createdAt);
      auto got = ins->step();
      if (!got) return fail(got.error());
      // The id exists only once the insert has returned its row, and the codes row below needs it.
      id = ins->integer(0);
      if (auto run = ins->run(); !run) return run;
    }
    // A user has at most one code: the upsert overwrites the hash, the attempts and the expiry, so
    // a previously mailed code stops working.
    auto code = db.prepare(
        "INSERT INTO codes (user_id, code_hash, attempts_left, expires_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(user_id) DO UPDATE SET code_hash = excluded.code_hash, "
        "attempts_left = excluded.attempts_left, expires_at = excluded.expires_at");
    if (!code) return fail(code.error());
    code->bind(1, id).bind(2, codeHash).bind(3, attempts).bind(4, codeExpiresAt);
    return code->run();
  });
  if (!r) return fail(r.error());
  return result;
}

// Spends an attempt and compares hashes in one transaction. A wrong code still returns success
// from the body, because a failure would roll back the decrement and make the guess free.
Result<CodeAttempt> Storage::tryCode(int64_t accountId, std::string_view codeHash, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  CodeAttempt out;
  auto r = transaction(db, [&]() -> Result<> {
    // The attempt is spent before the comparison, so parallel guesses cannot
    // share one remaining attempt.
    auto take = db.prepare(
        "UPDATE codes SET attempts_left = attempts_left - 1 "
        "WHERE user_id = ?1 AND attempts_left > 0 AND expires_at > ?2 "
        "RETURNING code_hash, attempts_left");
    if (!take) return fail(take.error());
    take->bind(1, accountId).bind(2, now);
    auto row = take->step();
    if (!row) return fail(row.error());
    // No row was updated, so nothing was spent; the second query only finds out why. Expiry is
    // tested before exhaustion, so a code that is both reports expired.
    if (!*row) {
      auto why = db.prepare("SELECT attempts_left, expires_at FROM codes WHERE user_id = ?1");
      if (!why) return fail(why.error());
      why->bind(1, accountId);
      auto found = why->step();
      if (!found) return fail(found.error());
      if (!*found) {
        out.kind = CodeAttempt::noCode;
      } else if (why->integer(1) <= now) {
        out.kind = CodeAttempt::expired;
      } else {
        out.kind = CodeAttempt::exhausted;
      }
      return {};
    }
    // Copied out before the statement is run to its end, since the comparison needs the hash
    // afterwards.
    std::string stored = take->text(0);
    out.attemptsLeft = take->integer(1);
    if (auto done = take->run(); !done) return done;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a guess matched. The sizes are compared first because it reads stored.size() bytes
    // from both sides.
    bool same = stored.size() == codeHash.size() &&
                CRYPTO_memcmp(stored.data(), codeHash.data(), stored.size()) == 0;
    if (!same) {
      // attemptsLeft is the count after this attempt: with 3 before, a wrong code reports wrong
      // and 2; with 1 before, it reports exhausted and 0.
      out.kind = out.attemptsLeft > 0 ? CodeAttempt::wrong : CodeAttempt::exhausted;
      return {};
    }
    out.kind = CodeAttempt::accepted;
    // From here created_at is the time of verification, replacing the time of registration.
    auto verify = db.prepare("UPDATE users SET verified = 1, created_at = ?2 WHERE id = ?1");
    if (!verify) return fail(verify.error());
    verify->bind(1, accountId).bind(2, now);
    if (auto run = verify->run(); !run) return run;
    // The code goes in the same transaction as the verification, so it cannot be accepted a second
    // time.
    auto drop = db.prepare("DELETE FROM codes WHERE user_id = ?1");
    if (!drop) return fail(drop.error());
    drop->bind(1, accountId);
    return drop->run();
  });
  if (!r) return fail(r.error());
  return out;
}

// Swaps the key only if the account still has old.fingerprint. If two rotations both start from
// key A and the first installs B, the second matches no row, writes no history and returns false.
Result<bool> Storage::rotateKey(int64_t accountId, const KeyHistoryEntry& old,
                                std::string_view newFingerprint, std::string_view newPublicKey) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  bool changed = false;
  auto r = transaction(db, [&]() -> Result<> {
    auto upd = db.prepare(
        "UPDATE users SET fingerprint = ?1, public_key = ?2 WHERE id = ?3 AND fingerprint = ?4");
    if (!upd) return fail(upd.error());
    upd->bind(1, newFingerprint).bind(2, newPublicKey).bind(3, accountId).bind(4, old.fingerprint);
    if (auto run = upd->run(); !run) return run;
    // changes() refers to the latest statement on this connection, so it is read before the insert
    // runs. Returning here leaves the sessions alone.
    if (db.changes() != 1) return {};
    changed = true;
    auto ins = db.prepare(
        "INSERT INTO key_history (user_id, fingerprint, public_key, statement, old_signature, "
        "new_signature, replaced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!ins) return fail(ins.error());
    ins->bind(1, accountId).bind(2, old.fingerprint).bind(3, old.publicKey).bind(7, old.replacedAt);
    // The three transition columns are filled together or left NULL together; keyHistory relies on
    // this when it tests only the first.
    if (old.transition) {
      ins->bind(4, old.transition->statement)
          .bind(5, old.transition->oldSignature)
          .bind(6, old.transition->newSignature);
    } else {
      ins->bindNull(4).bindNull(5).bindNull(6);
    }
    if (auto run = ins->run(); !run) return run;
    // Sessions were opened with the old key; a key change ends them all.
    auto end = db.prepare("DELETE FROM tokens WHERE user_id = ?1");
    if (!end) return fail(end.error());
    end->bind(1, accountId);
    return end->run();
  });
  if (!r) return fail(r.error());
  return changed;
}

// Replaces the stored public key but not the fingerprint, so no history is written and sessions
// stay open. False also covers an account that does not exist.
Result<bool> Storage::refreshKey(int64_t accountId, std::string_view fingerprint,
                                 std::string_view publicKey) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto upd = db.prepare("UPDATE users SET public_key = ?1 WHERE id = ?2 AND fingerprint = ?3");
  if (!upd) return fail(upd.error());
  upd->bind(1, publicKey).bind(2, accountId).bind(3, fingerprint);
  if (auto run = upd->run(); !run) return fail(run.error());
  return db.changes() == 1;
}

Result<std::vector<KeyHistoryEntry>> Storage::keyHistory(int64_t accountId) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  // Ordered by row id rather than replaced_at, so the order does not depend on the relays' clocks.
  auto st = db.prepare(
      "SELECT fingerprint, public_key, statement, old_signature, new_signature, replaced_at "
      "FROM key_history WHERE user_id = ?1 ORDER BY id");
  if (!st) return fail(st.error());
  st->bind(1, accountId);
  std::vector<KeyHistoryEntry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    KeyHistoryEntry e;
    e.fingerprint = st->text(0);
    e.publicKey = st->text(1);
    // A NULL statement marks a replacement recorded without a transition, and the entry's
    // transition stays empty.
    if (!st->isNull(2)) e.transition = Transition{st->text(2), st->text(3), st->text(4)};
    e.replacedAt = st->integer(5);
    out.push_back(std::move(e));
  }
  return out;
}

Result<> Storage::addChallenge(const Challenge& c) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare("INSERT INTO challenges (id, email, nonce, expires_at) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return fail(st.error());
  st->bind(1, c.id).bind(2, c.email).bind(3, c.nonce).bind(4, c.expiresAt);
  return st->run();
}

// Deleting and reading are one statement, so of two requests with the same id only one gets the
// challenge. Expiry is not tested here: expiresAt is returned for the caller to compare. A
// challenge once taken is gone, even if the sign-in then fails.
Result<std::optional<Challenge>> Storage::takeChallenge(std::string_view id) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare("DELETE FROM challenges WHERE id = ?1 RETURNING email, nonce, expires_at");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Challenge>();
  Challenge c{std::string(id), st->text(0), st->text(1), st->integer(2)};
  if (auto done = st->run(); !done) return fail(done.error());
  return c;
}

// The session and last_sign_in are written together, so a failed update leaves no session behind.
Result<> Storage::addToken(std::string_view tokenHash, int64_t accountId, int64_t expiresAt,
                           int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  return transaction(db, [&]() -> Result<> {
    auto st = db.prepare(
        "INSERT INTO tokens (token_hash, user_id, expires_at) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind(1, tokenHash).bind(2, accountId).bind(3, expiresAt);
    if (auto run = st->run(); !run) return run;
    auto seen = db.prepare("UPDATE users SET last_sign_in = ?1 WHERE id = ?2");
    if (!seen) return fail(seen.error());
    seen->bind(1, now).bind(2, accountId);
    return seen->run();
  });
}

// Joins the token to its user and applies all the conditions in the query, so an unknown, expired
// or refused session looks the same to the caller: an empty optional. A token expiring exactly at
// now is refused.
Result<std::optional<Account>> Storage::accountByToken(std::string_view tokenHash, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  // A disabled account's sessions were ended when it was disabled; one
  // opened by a sign-in racing that is refused here.
  auto st = db.prepare(
      "SELECT u.id, u.email, u.fingerprint, u.public_key, u.verified, u.created_at, u.disabled, "
      "u.last_sign_in FROM tokens t JOIN users u ON u.id = t.user_id "
      "WHERE t.token_hash = ?1 AND t.expires_at > ?2 AND u.verified = 1 AND u.disabled = 0");
  if (!st) return fail(st.error());
  st->bind(1, tokenHash).bind(2, now);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Account>();
  return accountFrom(*st);
}

// ---- administration ----

namespace {

// An account's row followed by its stored files and bytes.
constexpr const char* kOverviewSelect =
    "SELECT u.id, u.email, u.fingerprint, u.public_key, u.verified, u.created_at, u.disabled, "
    "u.last_sign_in, "
    "(SELECT COUNT(*) FROM files f WHERE f.sender_id = u.id AND f.expires_at > ?1), "
    "(SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f "
    "WHERE f.sender_id = u.id AND f.expires_at > ?1) FROM users u ";

// Collects the rows of a query built on kOverviewSelect: columns 0 to 7 are the account, 8 the
// file count and 9 the bytes. An account with no unexpired files gives 0 for both, as COALESCE
// replaces the NULL that SUM yields over no rows.
Result<std::vector<AccountOverview>> overviewRows(Statement& st) {
  std::vector<AccountOverview> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    AccountOverview o{accountFrom(st), Usage{}};
    o.stored.files = st.integer(8);
    o.stored.bytes = st.integer(9);
    out.push_back(std::move(o));
  }
}

}  // namespace

Result<std::vector<AccountOverview>> Storage::accountsOverview(int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare(std::string(kOverviewSelect) + "ORDER BY u.email");
  if (!st) return fail(st.error());
  st->bind(1, now);
  return overviewRows(*st);
}

Result<std::optional<AccountOverview>> Storage::accountOverview(std::string_view email,
                                                                int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  // kOverviewSelect already uses ?1 for now, so the email has to be ?2.
  auto st = db.prepare(std::string(kOverviewSelect) + "WHERE u.email = ?2");
  if (!st) return fail(st.error());
  st->bind(1, now).bind(2, email);
  auto rows = overviewRows(*st);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<AccountOverview>();
  return std::move(rows->front());
}

// Sets the flag and, when disabling, ends sessions and challenges in the same transaction.
// Enabling again only clears the flag; the account has to sign in afresh.
Result<bool> Storage::setDisabled(std::string_view email, bool disabled) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  bool found = false;
  auto r = transaction(db, [&]() -> Result<> {
    auto upd = db.prepare("UPDATE users SET disabled = ?1 WHERE email = ?2");
    if (!upd) return fail(upd.error());
    upd->bind(1, int64_t{disabled ? 1 : 0}).bind(2, email);
    if (auto run = upd->run(); !run) return run;
    // Counts rows matched, not rows altered, so disabling an account that is already disabled
    // still returns true and clears its sessions again.
    found = db.changes() == 1;
    if (!found || !disabled) return {};
    // Tokens are tied to the user's id and challenges to the email, hence the two forms; both take
    // the email as ?1.
    for (const char* sql :
         {"DELETE FROM tokens WHERE user_id IN (SELECT id FROM users WHERE email = ?1)",
          "DELETE FROM challenges WHERE email = ?1"}) {
      auto end = db.prepare(sql);
      if (!end) return fail(end.error());
      end->bind(1, email);
      if (auto run = end->run(); !run) return run;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return found;
}

// Deletes everything tied to the account in one transaction and collects the file ids on the way.
// If a later step fails, the error is returned instead of the ids, so the caller does not remove
// blobs whose records were rolled back.
Result<std::optional<std::vector<std::string>>> Storage::deleteAccount(std::string_view email) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  std::optional<std::vector<std::string>> gone;
  auto r = transaction(db, [&]() -> Result<> {
    auto find = db.prepare("SELECT id FROM users WHERE email = ?1");
    if (!find) return fail(find.error());
    find->bind(1, email);
    auto row = find->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    int64_t id = find->integer(0);
    if (auto done = find->run(); !done) return done;
    // Set before any file is looked at, so an existing account without files gives an empty list,
    // distinct from the empty optional for an unknown email.
    gone.emplace();
    // One statement covers both roles, so a file the account sent to itself is listed once.
    auto files = db.prepare(
        "DELETE FROM files WHERE sender_id = ?1 OR recipient_id = ?1 RETURNING id");
    if (!files) return fail(files.error());
    files->bind(1, id);
    for (;;) {
      auto f = files->step();
      if (!f) return fail(f.error());
      if (!*f) break;
      gone->push_back(files->text(0));
    }
    // Said outright rather than left to ON DELETE CASCADE, which SQLite
    // applies only where foreign keys were switched on.
    for (const char* sql : {"DELETE FROM tokens WHERE user_id = ?1",
                            "DELETE FROM codes WHERE user_id = ?1",
                            "DELETE FROM key_history WHERE user_id = ?1",
                            "DELETE FROM users WHERE id = ?1"}) {
      auto st = db.prepare(sql);
      if (!st) return fail(st.error());
      st->bind(1, id);
      if (auto run = st->run(); !run) return run;
    }
    // Challenges carry the email rather than the user id, so they cannot join the loop above,
    // which binds the id.
    auto challenges = db.prepare("DELETE FROM challenges WHERE email = ?1");
    if (!challenges) return fail(challenges.error());
    challenges->bind(1, email);
    return challenges->run();
  });
  if (!r) return fail(r.error());
  return gone;
}

}  // namespace mervanto::relay
