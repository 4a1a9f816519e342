#include "relay/store/storage.h"

#include "relay/store/schema.h"
#include "relay/store/sqlite.h"

namespace mervanto::relay {

Result<std::unique_ptr<Storage>> Storage::open(std::unique_ptr<Database> db, int64_t now) {
  if (auto r = migrate(*db); !r) return fail(r.error());
  std::unique_ptr<Storage> s(new Storage(std::move(db)));
  {
    std::lock_guard lock(s->mu_);
    if (auto r = s->enrol(now); !r) return fail(r.error());
    if (auto r = s->returnAbandonedDownloads(now); !r) return fail(r.error());
  }
  return s;
}

Result<std::unique_ptr<Storage>> Storage::openForAdministration(std::unique_ptr<Database> db) {
  if (auto r = migrate(*db); !r) return fail(r.error());
  return std::unique_ptr<Storage>(new Storage(std::move(db)));
}

Result<std::unique_ptr<Storage>> Storage::open(const std::filesystem::path& file) {
  auto db = openSqlite(file);
  if (!db) return fail(db.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return open(std::move(*db), std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<> Storage::ping() {
  std::lock_guard lock(mu_);
  auto st = db_->prepare("SELECT 1");
  if (!st) return fail(st.error());
  return st->run();
}

Result<> Storage::transaction(const std::function<Result<>()>& body) {
  if (auto r = db_->begin(); !r) {
    (void)db_->rollback();
    return r;
  }
  Result<> r = body();
  if (!r) {
    (void)db_->rollback();
    return r;
  }
  if (auto c = db_->commit(); !c) {
    (void)db_->rollback();
    return c;
  }
  return {};
}

Result<std::vector<std::string>> Storage::sweep(int64_t now) {
  std::lock_guard lock(mu_);
  if (auto r = returnAbandonedDownloads(now); !r) return fail(r.error());
  std::vector<std::string> gone;
  auto r = transaction([&]() -> Result<> {
    auto files = db_->prepare("DELETE FROM files WHERE expires_at <= ?1 RETURNING id");
    if (!files) return fail(files.error());
    files->bind(1, now);
    for (;;) {
      auto row = files->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      gone.push_back(files->text(0));
    }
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
      auto st = db_->prepare(sql);
      if (!st) return fail(st.error());
      if (std::string_view(sql).find("?1") != std::string_view::npos) st->bind(1, now);
      if (auto run = st->run(); !run) return run;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return gone;
}

Result<bool> Storage::trySweeperLock() {
  std::lock_guard lock(mu_);
  return db_->tryLock(SharedLock::sweeper);
}

void Storage::releaseSweeperLock() {
  std::lock_guard lock(mu_);
  (void)db_->unlock(SharedLock::sweeper);
}

Result<std::optional<int64_t>> Storage::takeThrottle(std::string_view rule, std::string_view key,
                                                     int64_t count, int64_t window, int64_t now) {
  std::lock_guard lock(mu_);
  std::optional<int64_t> wait;
  auto r = transaction([&]() -> Result<> {
    auto old = db_->prepare("DELETE FROM throttle_events WHERE rule = ?1 AND key = ?2 AND at <= ?3");
    if (!old) return fail(old.error());
    old->bind(1, rule).bind(2, key).bind(3, now - window);
    if (auto run = old->run(); !run) return run;
    auto seen = db_->prepare(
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
    auto add = db_->prepare("INSERT INTO throttle_events (rule, key, at) VALUES (?1, ?2, ?3)");
    if (!add) return fail(add.error());
    add->bind(1, rule).bind(2, key).bind(3, now);
    return add->run();
  });
  if (!r) return fail(r.error());
  return wait;
}

}  // namespace mervanto::relay
