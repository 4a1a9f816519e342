#pragma once
// The relay's metadata in a SQL database: SQLite for one relay (WAL mode,
// full sync, so an acknowledged change survives a crash), or PostgreSQL for
// several relays that serve as one. Each operation leases a connection of
// its own from the pool for its statements or its transaction. Every rule
// that must hold across relays is one statement or one transaction.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "relay/store/pool.h"
#include "relay/store/records.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

// What became of a registration. While an earlier code for the email is
// still live, its key and its attempts stay: a stranger cannot swap in their
// key, and registering again does not buy more guesses.
struct PendingResult {
  enum Kind { saved, alreadyRegistered, heldByOtherKey, attemptsUsedUp, disabled } kind = saved;
  int64_t liveUntil = 0;  // when the earlier code expires, for the two refusals
};

// What an account has stored now, for its quota.
struct Usage {
  int64_t bytes = 0;
  int64_t files = 0;
};

// The outcome of one attempt at a registration code.
struct CodeAttempt {
  enum Kind { accepted, wrong, noCode, expired, exhausted } kind = noCode;
  int64_t attemptsLeft = 0;  // after this attempt, for `wrong`
};

// A download that has ended: delivered (every byte went to the client's
// connection) or not.
struct DownloadEnd {
  std::string id;
  bool delivered = false;
};

// An account and what it has stored now: the unexpired files it sent.
struct AccountOverview {
  Account account;
  Usage stored;
};

class Storage {
 public:
  // Brings the schema up to date, records this relay (its first heartbeat,
  // at now) and gives back the downloads that relays which have stopped
  // left in flight.
  static Result<std::unique_ptr<Storage>> open(ConnectionPool pool, int64_t now);
  // The same over one connection.
  static Result<std::unique_ptr<Storage>> open(std::unique_ptr<Database> db, int64_t now);
  // For the administration verbs, which run beside relays: the schema is
  // brought up to date, but downloads in flight are left to their relays.
  static Result<std::unique_ptr<Storage>> openForAdministration(std::unique_ptr<Database> db);
  // A SQLite file, at the system's time: the default, and the tests' shortcut.
  static Result<std::unique_ptr<Storage>> open(const std::filesystem::path& file);
  // Gives back this relay's downloads still in flight (nothing can deliver
  // them now) and its record, when the database can be reached.
  ~Storage();

  // Whether the database answers, for health checks.
  Result<> ping();

  // Accounts.
  Result<std::optional<Account>> accountByEmail(std::string_view email);
  // Creates or renews the unverified account for an email, with the hash of
  // the code that will be mailed for it. A verified account is never
  // replaced; an unverified one only by the same key or once its code expired.
  Result<PendingResult> savePending(const Account& account, std::string_view codeHash, int64_t now,
                                    int64_t codeExpiresAt, int64_t attempts);
  // Uses up one attempt atomically, then compares; a match verifies the account.
  Result<CodeAttempt> tryCode(int64_t accountId, std::string_view codeHash, int64_t now);
  // Moves the current key into the history with its transition and installs
  // the new one; ends every session of the account. False when the account's
  // key is no longer oldFingerprint (a concurrent change won).
  Result<bool> rotateKey(int64_t accountId, const KeyHistoryEntry& old,
                         std::string_view newFingerprint, std::string_view newPublicKey);
  // Stores a new copy of the current key; false when the key changed meanwhile.
  Result<bool> refreshKey(int64_t accountId, std::string_view fingerprint,
                          std::string_view publicKey);
  Result<std::vector<KeyHistoryEntry>> keyHistory(int64_t accountId);

  // Sign-in challenges: single use, removed as they are taken.
  Result<> addChallenge(const Challenge& c);
  Result<std::optional<Challenge>> takeChallenge(std::string_view id);

  // Sessions, looked up by the hash of the bearer token. Opening one is the
  // account's sign-in at now.
  Result<> addToken(std::string_view tokenHash, int64_t accountId, int64_t expiresAt, int64_t now);
  Result<std::optional<Account>> accountByToken(std::string_view tokenHash, int64_t now);

  // Rate limits shared by every relay on this database: records one event
  // for key under rule at now, unless `count` happened within the last
  // `window` seconds; then gives the seconds until one would be allowed.
  Result<std::optional<int64_t>> takeThrottle(std::string_view rule, std::string_view key,
                                              int64_t count, int64_t window, int64_t now);

  // Files. Expired files are invisible to every lookup.
  // Stores the record unless the sender's unexpired files would then pass
  // limit (in bytes or in files); false when they would. Checked and stored
  // in one transaction, so uploads racing at several relays cannot all fit.
  Result<bool> addFile(const StoredFile& f, const Usage& limit, int64_t now);
  // Whether a record with this ID exists, expired or not.
  Result<bool> fileKnown(std::string_view id);
  Result<std::optional<StoredFile>> fileById(std::string_view id, int64_t now);
  Result<FileLists> filesOf(int64_t accountId, int64_t now);
  // Takes one download when the file is the recipient's, unexpired, and has
  // downloads left; gives the count left afterwards. The download stays in
  // flight until finishDownload: two racing downloads can never both take
  // the last one, and one that fails is given back. longestSeconds is the
  // most the transfer may take: if this relay's heartbeat stops for longer,
  // the relay is gone and another gives the download back.
  Result<std::optional<int64_t>> takeDownload(std::string_view id, int64_t recipientId, int64_t now,
                                              int64_t longestSeconds);
  // Ends a download in flight: delivered, it stays spent; otherwise it is
  // given back. True when that was the last download and the record went
  // (its blob must go too). One that fails (the database is away) is kept
  // and tried again by retryFinishes.
  Result<bool> finishDownload(std::string_view id, bool delivered);
  // Ends many downloads in one transaction, so that they share its sync.
  // When that fails each is ended alone, and those that fail again are kept
  // for retryFinishes.
  struct FinishedDownloads {
    std::vector<std::string> gone;  // ids whose record went
    std::optional<Error> failure;   // why some were kept for a retry
  };
  FinishedDownloads finishDownloads(const std::vector<DownloadEnd>& ends);
  // Tries again the downloads whose end could not be recorded; gives the
  // ids whose record went, whose blobs must go too.
  std::vector<std::string> retryFinishes();
  // How many downloads' ends wait for a retry.
  size_t unfinishedDownloads();
  // Tells the other relays on the database that this one still runs.
  Result<> heartbeat(int64_t now);
  Result<bool> deleteFile(std::string_view id);
  // The unexpired files an account has sent that are still stored.
  Result<Usage> usageOf(int64_t senderId, int64_t now);
  // Every file record, for the metrics.
  Result<Usage> totals();

  // Administration. Accounts by email, with what each has stored.
  Result<std::vector<AccountOverview>> accountsOverview(int64_t now);
  Result<std::optional<AccountOverview>> accountOverview(std::string_view email, int64_t now);
  // Disabling also ends the account's sessions and pending challenges.
  // False when there is no such account.
  Result<bool> setDisabled(std::string_view email, bool disabled);
  // Removes the account with its keys, sessions, codes and challenges and
  // every file it sent or received; gives those files' IDs, so their blobs
  // can go too, or nothing when there is no such account.
  Result<std::optional<std::vector<std::string>>> deleteAccount(std::string_view email);
  // Every unexpired file, or those one account sent or received; newest first.
  Result<std::vector<StoredFile>> unexpiredFiles(std::optional<int64_t> accountId, int64_t now);

  // Removes what has expired: files (whose ids are returned so their blobs can
  // go too), challenges, sessions, codes and registrations never completed;
  // and gives back the downloads of relays that have stopped: those whose
  // heartbeat is older than the longest the download could have taken.
  Result<std::vector<std::string>> sweep(int64_t now);
  // The sweeper runs in one relay at a time: false when another has it.
  Result<bool> trySweeperLock();
  void releaseSweeperLock();

  std::string_view engine() const { return pool_.engine(); }

 private:
  explicit Storage(ConnectionPool pool) : pool_(std::move(pool)) {}
  // The helpers below run on a connection the caller has leased.
  // Records this relay under a number of its own.
  Result<> enrol(Database& db, int64_t now);
  // Downloads in flight at relays that stopped were not delivered: they are
  // given back.
  Result<> returnAbandonedDownloads(Database& db, int64_t now);
  // Gives back the downloads in flight that owner recorded for file (every
  // file when file is empty).
  Result<> giveBack(Database& db, int64_t owner, std::string_view file);
  Result<bool> finishDownloadOn(Database& db, std::string_view id, bool delivered);
  // One download's end inside the caller's transaction; true when the
  // record went with it.
  Result<bool> endDownload(Database& db, std::string_view id, bool delivered);
  Result<> recordHeartbeat(Database& db, int64_t now);
  // Runs body inside BEGIN ... COMMIT, rolling back on failure.
  // lazy: the commit need not reach the disk before it returns (see
  // Database::beginLazy).
  static Result<> transaction(Database& db, const std::function<Result<>()>& body,
                              bool lazy = false);

  ConnectionPool pool_;
  // The number this relay's downloads in flight are recorded under.
  int64_t owner_ = 0;
  // Ends of downloads that could not be recorded yet: (file, delivered).
  std::mutex unfinishedMu_;
  std::vector<std::pair<std::string, bool>> unfinished_;
};

}  // namespace mervanto::relay
