#include "relay/store/storage.h"

#include "relay/store/schema.h"
#include "relay/store/sqlite.h"

namespace mervanto::relay {

Result<std::unique_ptr<Storage>> Storage::open(std::unique_ptr<Database> db) {
  if (auto r = migrate(*db); !r) return fail(r.error());
  std::unique_ptr<Storage> s(new Storage(std::move(db)));
  {
    std::lock_guard lock(s->mu_);
    if (auto r = s->returnAbandonedDownloads(); !r) return fail(r.error());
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
  return open(std::move(*db));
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

Result<> Storage::returnAbandonedDownloads() {
  auto owners = db_->prepare("SELECT DISTINCT owner FROM downloads");
  if (!owners) return fail(owners.error());
  std::vector<int64_t> all;
  for (;;) {
    auto row = owners->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    all.push_back(owners->integer(0));
  }
  for (int64_t owner : all) {
    auto gone = db_->ownerGone(owner);
    if (!gone) return fail(gone.error());
    if (!*gone) continue;
    auto r = transaction([&]() -> Result<> {
      auto back = db_->prepare(
          "UPDATE files SET downloads_left = downloads_left + d.n, in_flight = in_flight - d.n "
          "FROM downloads d WHERE d.file_id = files.id AND d.owner = ?1");
      if (!back) return fail(back.error());
      back->bind(1, owner);
      if (auto run = back->run(); !run) return run;
      auto forget = db_->prepare("DELETE FROM downloads WHERE owner = ?1");
      if (!forget) return fail(forget.error());
      forget->bind(1, owner);
      return forget->run();
    });
    if (!r) return r;
  }
  return {};
}

Result<std::vector<std::string>> Storage::sweep(int64_t now) {
  std::lock_guard lock(mu_);
  if (auto r = returnAbandonedDownloads(); !r) return fail(r.error());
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
