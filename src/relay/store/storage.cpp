/*
 * Opens the relay's storage over a connection pool, then clears out what has expired and enforces
 * rate limits. Opening a relay migrates the schema, enrols the process and returns abandoned
 * downloads, all on the home connection; sweeps, throttle checks and pings lease one from the
 * pool. Writes here go through transaction(), which undoes everything if its body reports an
 * error. Errors travel as values, so each step is checked before the next one runs.
 */
#include "relay/store/storage.h"

#include "relay/store/schema.h"
#include "relay/store/sqlite.h"

namespace mervanto::relay {

// The schema comes first, so that enrolling and returning downloads run on up-to-date tables. Any
// failure discards the half-opened storage along with its pool.
Result<std::unique_ptr<Storage>> Storage::open(ConnectionPool pool, int64_t now) {
  std::unique_ptr<Storage> s(new Storage(std::move(pool)));
  auto lease = s->pool_.home();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  if (auto r = migrate(db); !r) return fail(r.error());
  if (auto r = s->enrol(db, now); !r) return fail(r.error());
  if (auto r = s->returnAbandonedDownloads(db, now); !r) return fail(r.error());
  return s;
}

Result<std::unique_ptr<Storage>> Storage::open(std::unique_ptr<Database> db, int64_t now) {
  return open(ConnectionPool(std::move(db), {}, 1), now);
}

// Migrates but neither enrols nor returns downloads, so an administration verb does not act as a
// relay beside the one running.
Result<std::unique_ptr<Storage>> Storage::openForAdministration(std::unique_ptr<Database> db) {
  if (auto r = migrate(*db); !r) return fail(r.error());
  return std::unique_ptr<Storage>(new Storage(ConnectionPool(std::move(db), {}, 1)));
}

// openSqlite defaults to relay use: it creates a missing file and fails if another relay holds its
// lock.
Result<std::unique_ptr<Storage>> Storage::open(const std::filesystem::path& file) {
  auto db = openSqlite(file);
  if (!db) return fail(db.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return open(std::move(*db), std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<> Storage::ping() {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare("SELECT 1");
  if (!st) return fail(st.error());
  return st->run();
}

// The caller gets the error that stopped the work; the rollback's own result is dropped. The body
// must not begin a transaction itself.
Result<> Storage::transaction(Database& db, const std::function<Result<>()>& body, bool lazy) {
  if (auto r = lazy ? db.beginLazy() : db.begin(); !r) {
    (void)db.rollback();
    return r;
  }
  Result<> r = body();
  if (!r) {
    (void)db.rollback();
    return r;
  }
  // Under SQLite a failed COMMIT can leave the transaction open with the writers' gate held; the
  // rollback ends it and lets the next writer in.
  if (auto c = db.commit(); !c) {
    (void)db.rollback();
    return c;
  }
  return {};
}

Result<std::vector<std::string>> Storage::sweep(int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  if (auto r = returnAbandonedDownloads(db, now); !r) return fail(r.error());
  std::vector<std::string> gone;
  auto r = transaction(db, [&]() -> Result<> {
    auto files = db.prepare("DELETE FROM files WHERE expires_at <= ?1 RETURNING id");
    if (!files) return fail(files.error());
    files->bind(1, now);
    for (;;) {
      auto row = files->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      gone.push_back(files->text(0));
    }
    // Order matters: expired codes go before the unverified accounts left without one, so both
    // disappear in the same sweep.
    static constexpr const char* kOthers[] = {
        "DELETE FROM challenges WHERE expires_at <= ?1",
        "DELETE FROM tokens WHERE expires_at <= ?1",
        "DELETE FROM codes WHERE expires_at <= ?1",
        // Longer ago than any rate limit looks back.
        "DELETE FROM throttle_events WHERE at + 86400 <= ?1",
        // A registration whose code is gone can no longer be completed.
        "DELETE FROM users WHERE verified = 0 AND id NOT IN (SELECT user_id FROM codes)",
        // Relays silent for a month with nothing in flight; one still
        // running records itself again with its next heartbeat.
        ("DELETE FROM relays WHERE seen_at + 2592000 <= ?1 "
         "AND owner NOT IN (SELECT owner FROM downloads)"),
    };
    for (const char* sql : kOthers) {
      auto st = db.prepare(sql);
      if (!st) return fail(st.error());
      // Binding a parameter the SQL lacks is an error in SQLite, and would make the statement fail
      // at its first step.
      if (std::string_view(sql).find("?1") != std::string_view::npos) st->bind(1, now);
      if (auto run = st->run(); !run) return run;
    }
    return {};
  });
  // The ids are handed out only after the commit; on failure the rows are still there.
  if (!r) return fail(r.error());
  return gone;
}

// On the home connection, which keeps the lock until it is let go (or the
// connection ends).
Result<bool> Storage::trySweeperLock() {
  auto lease = pool_.home();
  if (!lease) return fail(lease.error());
  return (*lease)->tryLock(SharedLock::sweeper);
}

// Must use the connection that took the lock, since a PostgreSQL session lock can be released only
// by its own session.
void Storage::releaseSweeperLock() {
  if (auto lease = pool_.home(); lease) (void)(*lease)->unlock(SharedLock::sweeper);
}

// A sliding window: an empty result means the event was allowed and recorded, a number is the
// seconds to wait. With count 3, window 60 and events at 100, 110 and 130, a call at 150 gets 10;
// at 160 the first has lapsed and the call passes. Refused calls are not recorded, so retrying
// does not lengthen the wait. Counting and inserting in one transaction keeps two callers from
// both taking the last place.
Result<std::optional<int64_t>> Storage::takeThrottle(std::string_view rule, std::string_view key,
                                                     int64_t count, int64_t window, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  std::optional<int64_t> wait;
  auto r = transaction(db, [&]() -> Result<> {
    auto old = db.prepare("DELETE FROM throttle_events WHERE rule = ?1 AND key = ?2 AND at <= ?3");
    if (!old) return fail(old.error());
    old->bind(1, rule).bind(2, key).bind(3, now - window);
    if (auto run = old->run(); !run) return run;
    auto seen = db.prepare(
        "SELECT COUNT(*), MIN(at) FROM throttle_events WHERE rule = ?1 AND key = ?2");
    if (!seen) return fail(seen.error());
    seen->bind(1, rule).bind(2, key);
    auto row = seen->step();
    if (!row) return fail(row.error());
    int64_t n = seen->integer(0), first = seen->integer(1);
    if (auto done = seen->run(); !done) return done;
    if (n >= count) {
      wait = std::max<int64_t>(1, first + window - now);
      return {};
    }
    auto add = db.prepare("INSERT INTO throttle_events (rule, key, at) VALUES (?1, ?2, ?3)");
    if (!add) return fail(add.error());
    add->bind(1, rule).bind(2, key).bind(3, now);
    return add->run();
  });
  if (!r) return fail(r.error());
  return wait;
}

}  // namespace mervanto::relay
