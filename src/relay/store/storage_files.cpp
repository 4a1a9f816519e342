/*
 * Keeps the files table and counts downloads against it. A row starts in addFile; takeDownload
 * moves one download from downloads_left to in_flight and notes it in the downloads table under
 * owner_; finishDownload or finishDownloads settles it through endDownload, which deletes the row
 * once no download is left or under way. An end that could not be written is kept in unfinished_.
 * Queries built on kFileSelect skip expired files, while fileKnown and totals count them until
 * their rows are gone.
 */
#include "relay/store/storage.h"

namespace mervanto::relay {
namespace {

// fileFrom reads these columns by position, so the two must change together. The inner joins leave
// out a file whose sender or recipient has no users row. The text ends in a space so that a WHERE
// can follow directly.
constexpr const char* kFileSelect =
    "SELECT f.id, f.sender_id, s.email, f.sender_fingerprint, f.recipient_id, r.email, "
    "f.size_bytes, f.sha256, f.downloads_left, f.max_downloads, f.expires_at, f.created_at, "
    "f.in_flight "
    "FROM files f JOIN users s ON s.id = f.sender_id JOIN users r ON r.id = f.recipient_id ";

StoredFile fileFrom(const Statement& st) {
  StoredFile f;
  f.id = st.text(0);
  f.senderId = st.integer(1);
  f.senderEmail = st.text(2);
  f.senderFingerprint = st.text(3);
  f.recipientId = st.integer(4);
  f.recipientEmail = st.text(5);
  f.sizeBytes = st.integer(6);
  f.sha256 = st.text(7);
  f.downloadsLeft = st.integer(8);
  f.maxDownloads = st.integer(9);
  f.expiresAt = st.integer(10);
  f.createdAt = st.integer(11);
  f.inFlight = st.integer(12);
  return f;
}

Result<std::vector<StoredFile>> allRows(Statement& st) {
  std::vector<StoredFile> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(fileFrom(st));
  }
}

// The one row of a SUM(size_bytes), COUNT(*) query.
Result<Usage> usageFrom(Statement& st) {
  auto row = st.step();
  if (!row) return fail(row.error());
  Usage u;
  if (*row) {
    u.bytes = st.integer(0);
    u.files = st.integer(1);
  }
  if (auto done = st.run(); !done) return fail(done.error());
  return u;
}

}  // namespace

// Gives false when the file would take its sender past limit, and an error only when the database
// fails. The usage check and the insert share one transaction, so no other upload can slip in
// between them.
Result<bool> Storage::addFile(const StoredFile& f, const Usage& limit, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  bool stored = false;
  auto r = transaction(db, [&]() -> Result<> {
    auto used = db.prepare(
        "SELECT COALESCE(SUM(size_bytes), 0), COUNT(*) FROM files "
        "WHERE sender_id = ?1 AND expires_at > ?2");
    if (!used) return fail(used.error());
    used->bind(1, f.senderId).bind(2, now);
    auto row = used->step();
    if (!row) return fail(row.error());
    int64_t bytes = used->integer(0), files = used->integer(1);
    if (auto done = used->run(); !done) return done;
    // Reaching the limit is allowed, passing it is not: with limit.files 5, a sender with 4 files
    // may add one and a sender with 5 may not. Returning {} ends the transaction without an error,
    // and stored stays false.
    if (files + 1 > limit.files || bytes + f.sizeBytes > limit.bytes) return {};
    auto st = db.prepare(
        "INSERT INTO files (id, sender_id, sender_fingerprint, recipient_id, size_bytes, sha256, "
        "downloads_left, max_downloads, expires_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!st) return fail(st.error());
    st->bind(1, f.id).bind(2, f.senderId).bind(3, f.senderFingerprint).bind(4, f.recipientId);
    st->bind(5, f.sizeBytes).bind(6, f.sha256).bind(7, f.downloadsLeft).bind(8, f.maxDownloads);
    st->bind(9, f.expiresAt).bind(10, f.createdAt);
    if (auto run = st->run(); !run) return run;
    stored = true;
    return {};
  });
  if (!r) return fail(r.error());
  return stored;
}

// Looks at the id alone, so an id stays taken while an expired row still waits to be deleted.
Result<bool> Storage::fileKnown(std::string_view id) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare("SELECT 1 FROM files WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  bool known = *row;
  if (auto done = st->run(); !done) return fail(done.error());
  return known;
}

// An unknown id and an expired file both give an empty optional. With expires_at 1000 a file is
// found at 999 and no longer at 1000.
Result<std::optional<StoredFile>> Storage::fileById(std::string_view id, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare(std::string(kFileSelect) + "WHERE f.id = ?1 AND f.expires_at > ?2");
  if (!st) return fail(st.error());
  st->bind(1, id).bind(2, now);
  auto rows = allRows(*st);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<StoredFile>();
  return std::move(rows->front());
}

// A file an account sent to itself is in both lists. rowid settles the order of files with the
// same created_at.
Result<FileLists> Storage::filesOf(int64_t accountId, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  FileLists out;
  auto received = db.prepare(std::string(kFileSelect) +
                             "WHERE f.recipient_id = ?1 AND f.expires_at > ?2 "
                             "ORDER BY f.created_at DESC, f.rowid DESC");
  if (!received) return fail(received.error());
  received->bind(1, accountId).bind(2, now);
  auto r = allRows(*received);
  if (!r) return fail(r.error());
  out.received = std::move(*r);
  auto sent = db.prepare(std::string(kFileSelect) +
                         "WHERE f.sender_id = ?1 AND f.expires_at > ?2 "
                         "ORDER BY f.created_at DESC, f.rowid DESC");
  if (!sent) return fail(sent.error());
  sent->bind(1, accountId).bind(2, now);
  auto s = allRows(*sent);
  if (!s) return fail(s.error());
  out.sent = std::move(*s);
  return out;
}

// Gives the downloads left after this one, or nothing when the id is unknown, the file is another
// recipient's, has expired or has no download left; the caller cannot tell these apart. Each
// download taken must be ended by finishDownload or finishDownloads, or in_flight stays raised.
Result<std::optional<int64_t>> Storage::takeDownload(std::string_view id, int64_t recipientId,
                                                     int64_t now, int64_t longestSeconds) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  std::optional<int64_t> left;
  // Lazy: the download is under way before the disk has it. Lost in a crash,
  // this change leaves what giving back an interrupted download leaves, which
  // is what would become of it anyway; the delivered mark at its end is
  // durable, and makes this one durable too.
  auto r = transaction(
      db,
      [&]() -> Result<> {
        // One statement: two recipients racing for the last download cannot both win.
        auto st = db.prepare(
            "UPDATE files SET downloads_left = downloads_left - 1, in_flight = in_flight + 1 "
            "WHERE id = ?1 AND recipient_id = ?2 AND downloads_left > 0 AND expires_at > ?3 "
            "RETURNING downloads_left");
        if (!st) return fail(st.error());
        st->bind(1, id).bind(2, recipientId).bind(3, now);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        // From downloads_left 1 and in_flight 0 the row goes to 0 and 1, and left is 0: the last
        // download was granted, which is not the same as an empty left.
        left = st->integer(0);
        if (auto done = st->run(); !done) return done;
        // Recorded under this relay, so that it is given back if the relay stops
        // before the download ends; the heartbeat beside it says the relay was
        // here when the download began.
        auto mine = db.prepare(
            "INSERT INTO downloads (owner, file_id, n, longest) VALUES (?1, ?2, 1, ?3) "
            "ON CONFLICT (owner, file_id) DO UPDATE SET n = downloads.n + 1, longest = "
            "excluded.longest");
        if (!mine) return fail(mine.error());
        // One row stands for this relay's downloads of the file: a second one started before the
        // first ends makes n 2, and its longestSeconds replaces the first's.
        mine->bind(1, owner_).bind(2, id).bind(3, longestSeconds);
        if (auto run = mine->run(); !run) return run;
        return recordHeartbeat(db, now);
      },
      /*lazy=*/true);
  if (!r) return fail(r.error());
  return left;
}

Result<bool> Storage::deleteFile(std::string_view id) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare("DELETE FROM files WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  if (auto run = st->run(); !run) return fail(run.error());
  return db.changes() == 1;
}

// Gives true when this end removed the file's row. On failure the error is returned and the end is
// also kept in unfinished_, so the caller need not keep it.
Result<bool> Storage::finishDownload(std::string_view id, bool delivered) {
  auto lease = pool_.lease();
  auto gone = lease ? finishDownloadOn(**lease, id, delivered) : Result<bool>(fail(lease.error()));
  if (!gone) {
    std::lock_guard lock(unfinishedMu_);
    unfinished_.emplace_back(std::string(id), delivered);
  }
  return gone;
}

Result<bool> Storage::finishDownloadOn(Database& db, std::string_view id, bool delivered) {
  bool gone = false;
  auto r = transaction(db, [&]() -> Result<> {
    auto ended = endDownload(db, id, delivered);
    if (!ended) return fail(ended.error());
    gone = *ended;
    return {};
  });
  if (!r) return fail(r.error());
  return gone;
}

Storage::FinishedDownloads Storage::finishDownloads(const std::vector<DownloadEnd>& ends) {
  FinishedDownloads out;
  if (ends.empty()) return out;
  if (auto lease = pool_.lease(); lease) {
    Database& db = **lease;
    auto r = transaction(db, [&]() -> Result<> {
      for (const DownloadEnd& e : ends) {
        auto ended = endDownload(db, e.id, e.delivered);
        if (!ended) return fail(ended.error());
        if (*ended) out.gone.push_back(e.id);
      }
      return {};
    });
    // The ids in out.gone hold only if the whole batch went through. A failed transaction leaves
    // none of its changes, so ending each download again below does not count it twice.
    if (r) return out;
  }
  // One at a time, so that one that fails is kept for a retry alone.
  out.gone.clear();
  for (const DownloadEnd& e : ends) {
    auto one = finishDownload(e.id, e.delivered);
    if (!one) {
      // Only the first error is reported; the ends after it are still tried.
      if (!out.failure) out.failure = one.error();
    } else if (*one) {
      out.gone.push_back(e.id);
    }
  }
  return out;
}

// Must run inside the caller's transaction, as its statements only make sense together. Take a
// file with its single download under way, downloads_left 0 and in_flight 1: delivered, both are 0
// and the row is deleted; interrupted, downloads_left is 1 again and the file stays.
Result<bool> Storage::endDownload(Database& db, std::string_view id, bool delivered) {
  auto mine =
      db.prepare("UPDATE downloads SET n = n - 1 WHERE owner = ?1 AND file_id = ?2 AND n > 0");
  if (!mine) return fail(mine.error());
  mine->bind(1, owner_).bind(2, id);
  if (auto run = mine->run(); !run) return fail(run.error());
  // Read before the next statement runs, because changes() tells of the latest one only.
  const bool stillMine = db.changes() == 1;
  auto tidy = db.prepare("DELETE FROM downloads WHERE owner = ?1 AND file_id = ?2 AND n <= 0");
  if (!tidy) return fail(tidy.error());
  tidy->bind(1, owner_).bind(2, id);
  if (auto run = tidy->run(); !run) return fail(run.error());
  const char* sql = nullptr;
  if (stillMine) {
    sql = delivered ? "UPDATE files SET in_flight = in_flight - 1 WHERE id = ?1 AND in_flight > 0"
                    : "UPDATE files SET in_flight = in_flight - 1, "
                      "downloads_left = downloads_left + 1 WHERE id = ?1 AND in_flight > 0";
  } else if (delivered) {
    // The download was given back while this relay could not reach the
    // database for longer than it could take (others took the relay for
    // gone); delivered after all, it is spent again.
    sql =
        "UPDATE files SET downloads_left = downloads_left - 1 WHERE id = ?1 AND downloads_left > 0";
  }
  // sql is still null when the download was no longer this relay's and was not delivered: the
  // count needs no change.
  if (sql) {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    if (auto run = st->run(); !run) return fail(run.error());
  }
  // A row with no downloads left must stay while another is in flight, as that one may be given
  // back. With downloads_left 0 and in_flight 2, the first delivery leaves in_flight 1 and only
  // the second deletes the row.
  auto del =
      db.prepare("DELETE FROM files WHERE id = ?1 AND downloads_left <= 0 AND in_flight = 0");
  if (!del) return fail(del.error());
  del->bind(1, id);
  if (auto run = del->run(); !run) return fail(run.error());
  return db.changes() == 1;
}

Result<Usage> Storage::totals() {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  // COALESCE is needed because SUM over no rows is NULL.
  auto st = db.prepare("SELECT COALESCE(SUM(size_bytes), 0), COUNT(*) FROM files");
  if (!st) return fail(st.error());
  return usageFrom(*st);
}

// The WHERE is the one addFile checks against its limit; change both together, or the usage
// reported and the usage enforced drift apart.
Result<Usage> Storage::usageOf(int64_t senderId, int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  auto st = db.prepare(
      "SELECT COALESCE(SUM(size_bytes), 0), COUNT(*) FROM files "
      "WHERE sender_id = ?1 AND expires_at > ?2");
  if (!st) return fail(st.error());
  st->bind(1, senderId).bind(2, now);
  return usageFrom(*st);
}

Result<std::vector<StoredFile>> Storage::unexpiredFiles(std::optional<int64_t> accountId,
                                                        int64_t now) {
  auto lease = pool_.lease();
  if (!lease) return fail(lease.error());
  Database& db = **lease;
  // The parentheses matter: AND binds tighter than OR, so without them expired files sent by the
  // account would be listed. ?2 is in the text only when an account is given, so it is bound only
  // then.
  std::string where = accountId ? "WHERE (f.sender_id = ?2 OR f.recipient_id = ?2) AND " : "WHERE ";
  auto st = db.prepare(std::string(kFileSelect) + where +
                       "f.expires_at > ?1 ORDER BY f.created_at DESC, f.rowid DESC");
  if (!st) return fail(st.error());
  st->bind(1, now);
  if (accountId) st->bind(2, *accountId);
  return allRows(*st);
}

}  // namespace mervanto::relay
