// Downloads in flight across relays: each relay records the downloads it
// serves under its own number, and a heartbeat. A relay that stops cleanly
// gives its own back; one that died leaves them, and another gives them back
// once the dead relay's heartbeat is older than the longest the download
// could have taken. Until then the relay may be alive but cut off from the
// database (a restart, a network split) and still delivering: giving the
// download back then would let the recipient have one more than allowed.
#include <map>

#include "relay/secrets.h"
#include "relay/store/storage.h"

namespace mervanto::relay {
namespace {

int64_t randomOwner() {
  return static_cast<int64_t>(std::stoul(randomHex(4), nullptr, 16) & 0x7fffffff) | 1;
}

struct InFlight {
  int64_t owner = 0;
  std::string file;
  int64_t longest = 0;
  std::optional<int64_t> seenAt;  // none: the owner keeps no heartbeat
};

}  // namespace

Result<> Storage::enrol(Database& db, int64_t now) {
  for (int tries = 0; tries < 10; ++tries) {
    const int64_t candidate = randomOwner();
    auto st = db.prepare(
        "INSERT INTO relays (owner, seen_at) VALUES (?1, ?2) ON CONFLICT (owner) DO NOTHING");
    if (!st) return fail(st.error());
    st->bind(1, candidate).bind(2, now);
    if (auto run = st->run(); !run) return fail(run.error());
    if (db.changes() == 1) {
      owner_ = candidate;
      return {};
    }
  }
  return fail("could not find a free relay number in the database");
}

Result<> Storage::recordHeartbeat(Database& db, int64_t now) {
  // Inserted again if a long silence had the record swept away.
  auto st = db.prepare(
      "INSERT INTO relays (owner, seen_at) VALUES (?1, ?2) "
      "ON CONFLICT (owner) DO UPDATE SET seen_at = excluded.seen_at");
  if (!st) return fail(st.error());
  st->bind(1, owner_).bind(2, now);
  return st->run();
}

Result<> Storage::heartbeat(int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  return recordHeartbeat(**lease, now);
}

Result<> Storage::giveBack(Database& db, int64_t owner, std::string_view file) {
  return transaction(db, [&]() -> Result<> {
    const bool one = !file.empty();
    auto back = db.prepare(
        one ? "UPDATE files SET downloads_left = downloads_left + d.n, in_flight = in_flight - d.n "
              "FROM downloads d WHERE d.file_id = files.id AND d.owner = ?1 AND d.file_id = ?2"
            : "UPDATE files SET downloads_left = downloads_left + d.n, in_flight = in_flight - d.n "
              "FROM downloads d WHERE d.file_id = files.id AND d.owner = ?1");
    if (!back) return fail(back.error());
    back->bind(1, owner);
    if (one) back->bind(2, file);
    if (auto run = back->run(); !run) return run;
    auto forget = db.prepare(one ? "DELETE FROM downloads WHERE owner = ?1 AND file_id = ?2"
                                   : "DELETE FROM downloads WHERE owner = ?1");
    if (!forget) return fail(forget.error());
    forget->bind(1, owner);
    if (one) forget->bind(2, file);
    return forget->run();
  });
}

Result<> Storage::returnAbandonedDownloads(Database& db, int64_t now) {
  auto rows = db.prepare(
      "SELECT d.owner, d.file_id, d.longest, r.seen_at FROM downloads d "
      "LEFT JOIN relays r ON r.owner = d.owner WHERE d.owner <> ?1");
  if (!rows) return fail(rows.error());
  rows->bind(1, owner_);
  std::vector<InFlight> all;
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    InFlight d{rows->integer(0), rows->text(1), rows->integer(2), std::nullopt};
    if (!rows->isNull(3)) d.seenAt = rows->integer(3);
    all.push_back(std::move(d));
  }
  std::map<int64_t, bool> silentOwnerGone;
  for (const InFlight& d : all) {
    bool gone = db.exclusive();
    if (!gone && d.seenAt) gone = *d.seenAt + d.longest < now;
    if (!gone && !d.seenAt) {
      auto known = silentOwnerGone.find(d.owner);
      if (known == silentOwnerGone.end()) {
        auto probed = db.ownerGone(d.owner);
        if (!probed) return fail(probed.error());
        known = silentOwnerGone.emplace(d.owner, *probed).first;
      }
      gone = known->second;
    }
    if (!gone) continue;
    if (auto r = giveBack(db, d.owner, d.file); !r) return r;
  }
  return {};
}

std::vector<std::string> Storage::retryFinishes() {
  std::vector<std::pair<std::string, bool>> todo;
  {
    std::lock_guard lock(unfinishedMu_);
    todo.swap(unfinished_);
  }
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, bool>> still;
  auto lease = todo.empty() ? Result<ConnectionPool::Lease>(fail("nothing to do")) : pool_.lease();
  for (auto& [id, delivered] : todo) {
    auto r = lease ? finishDownloadOn(**lease, id, delivered) : Result<bool>(fail(lease.error()));
    if (!r) {
      still.emplace_back(std::move(id), delivered);
    } else if (*r) {
      gone.push_back(std::move(id));
    }
  }
  std::lock_guard lock(unfinishedMu_);
  unfinished_.insert(unfinished_.end(), still.begin(), still.end());
  return gone;
}

size_t Storage::unfinishedDownloads() {
  std::lock_guard lock(unfinishedMu_);
  return unfinished_.size();
}

Storage::~Storage() {
  auto lease = pool_.lease();
  if (!lease) return;
  Database& db = **lease;
  for (auto& [id, delivered] : unfinished_) (void)finishDownloadOn(db, id, delivered);
  if (owner_ == 0) return;
  if (auto r = giveBack(db, owner_, ""); !r) return;
  auto st = db.prepare("DELETE FROM relays WHERE owner = ?1");
  if (!st) return;
  st->bind(1, owner_);
  (void)st->run();
}

}  // namespace mervanto::relay
