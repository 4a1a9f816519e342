// The administration verbs: each opens the records the relays use (they
// take turns with the relays, transaction by transaction), does one thing,
// and logs a change where an operator looks for the relay's own lines.
#include "relay/admin/admin.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "core/json.h"
#include "core/tabwriter.h"
#include "core/time.h"
#include "relay/log.h"
#include "relay/relay.h"

namespace mervanto::relay::admin {
namespace {

std::string when(int64_t unixSeconds) { return Time::fromUnix(unixSeconds).rfc3339(); }

// Disabled outranks verified: an account that is both reads "disabled", and so does one that was
// disabled before it was verified.
const char* stateOf(const Account& a) {
  if (a.disabled) return "disabled";
  return a.verified ? "active" : "unverified";
}

// The JSON form of an account. A lastSignIn of 0 stands for no sign-in and becomes null, where the
// text forms print "never"; without that test it would show as a date in 1970.
Json accountJson(const AccountOverview& o) {
  const Account& a = o.account;
  return Json{{"email", a.email},
              {"fingerprint", a.fingerprint},
              {"created_at", when(a.createdAt)},
              {"state", stateOf(a)},
              {"files_stored", o.stored.files},
              {"bytes_stored", o.stored.bytes},
              {"last_sign_in", a.lastSignIn ? Json(when(a.lastSignIn)) : Json(nullptr)}};
}

Json fileJson(const StoredFile& f) {
  return Json{{"id", f.id},
              {"sender", f.senderEmail},
              {"recipient", f.recipientEmail},
              {"size_bytes", f.sizeBytes},
              {"created_at", when(f.createdAt)},
              {"expires_at", when(f.expiresAt)},
              {"downloads_left", f.downloadsLeft},
              {"max_downloads", f.maxDownloads}};
}

// The replace handler matters for stored text that is not valid UTF-8: with the library's default,
// strict, dump would throw, while here the bad bytes come out as U+FFFD.
std::string jsonText(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Tabs part the cells and alignColumns lays them out, so each row must give its values in the
// order of the header. With no accounts, the header stands alone.
std::string accountsTable(const std::vector<AccountOverview>& all) {
  std::string t = "EMAIL\tFINGERPRINT\tCREATED\tFILES\tBYTES\tLAST SIGN-IN\tSTATE\n";
  for (const AccountOverview& o : all) {
    const Account& a = o.account;
    t += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", a.email, a.fingerprint, when(a.createdAt),
                     o.stored.files, o.stored.bytes, a.lastSignIn ? when(a.lastSignIn) : "never",
                     stateOf(a));
  }
  return alignColumns(t);
}

std::string accountText(const AccountOverview& o) {
  const Account& a = o.account;
  return alignColumns(fmt::format(
      "email:\t{}\nfingerprint:\t{}\ncreated:\t{}\nstate:\t{}\nfiles stored:\t{} ({} bytes)\n"
      "last sign-in:\t{}\n",
      a.email, a.fingerprint, when(a.createdAt), stateOf(a), o.stored.files, o.stored.bytes,
      a.lastSignIn ? when(a.lastSignIn) : "never"));
}

std::string filesTable(const std::vector<StoredFile>& files) {
  std::string t = "ID\tFROM\tTO\tSIZE\tEXPIRES\tDOWNLOADS LEFT\n";
  for (const StoredFile& f : files) {
    t += fmt::format("{}\t{}\t{}\t{}\t{}\t{} of {}\n", f.id, f.senderEmail, f.recipientEmail,
                     f.sizeBytes, when(f.expiresAt), f.downloadsLeft, f.maxDownloads);
  }
  return alignColumns(t);
}

// Who ran the command, as far as this machine can tell: the login behind
// sudo as well as the user it runs as.
std::string operatorName() {
  // getpwuid gives null when the user has no passwd entry; the number then stands in for the name,
  // as "uid 1001".
  const passwd* pw = ::getpwuid(::getuid());
  std::string name = pw ? pw->pw_name : fmt::format("uid {}", ::getuid());
  const char* sudo = ::getenv("SUDO_USER");
  // Under sudo the uid is that of the target user, so the login comes from SUDO_USER: "root (sudo
  // by ops)". The suffix is left out when both names are equal.
  if (sudo && *sudo && name != sudo) name += fmt::format(" (sudo by {})", sudo);
  return name;
}

// A change goes to standard error in the relay's own log format, and to the
// system log, which under systemd is the journal beside the relay's lines.
void logChange(const std::string& what) {
  std::string line = fmt::format("admin: {} (by {})", what, operatorName());
  logLine(line);
  // The system log gets the escaped copy, passed as an argument to "%s" so that a percent sign in
  // it is not read as a format.
  std::string safe = escapeForLog(line);
  ::openlog("mervanto-relay", LOG_PID, LOG_AUTHPRIV);
  ::syslog(LOG_NOTICE, "%s", safe.c_str());
  ::closelog();
}

// Carries out one request: run() opens the storage and then calls the one method for the verb.
// Those methods use storage_ unchecked, so they must not be called before run() has set it.
// Listing verbs return their text; verbs that change something return an empty string and report
// through logChange.
class Verbs {
 public:
  Verbs(const AdminRequest& request, int64_t now) : req_(request), now_(now) {}

  Result<std::string> run() {
    auto db = openDatabase(req_.config, SqliteUse::beside);
    if (!db) return fail(db.error());
    auto storage = Storage::openForAdministration(std::move(*db));
    if (!storage) return fail(storage.error());
    storage_ = std::move(*storage);
    switch (req_.verb) {
      case Verb::accounts:
        return accounts();
      case Verb::account:
        return account();
      case Verb::disable:
        return setDisabled(true);
      case Verb::enable:
        return setDisabled(false);
      case Verb::deleteAccount:
        return deleteAccount();
      case Verb::files:
        return files();
      case Verb::deleteFile:
        return deleteFile();
    }
    // Reached only when the verb holds a value outside the cases above; each case returns by
    // itself.
    return fail("unknown verb");
  }

 private:
  Result<std::string> accounts() {
    auto all = storage_->accountsOverview(now_);
    if (!all) return fail(all.error());
    if (!req_.json) return accountsTable(*all);
    Json list = Json::array();
    for (const AccountOverview& o : *all) list.push_back(accountJson(o));
    return jsonText(list);
  }

  Result<std::string> account() {
    // Two layers to check: the outer result fails when the lookup itself fails, and the optional
    // inside is empty when no account matches.
    auto one = storage_->accountOverview(req_.target, now_);
    if (!one) return fail(one.error());
    if (!*one) return noAccount();
    return req_.json ? jsonText(accountJson(**one)) : accountText(**one);
  }

  Result<std::string> setDisabled(bool disabled) {
    auto found = storage_->setDisabled(req_.target, disabled);
    if (!found) return fail(found.error());
    if (!*found) return noAccount();
    // Logged only once the storage has reported success, so a failed or unmatched request leaves
    // no line claiming a change.
    logChange(fmt::format("{} account {}", disabled ? "disabled" : "enabled", req_.target));
    return std::string();
  }

  Result<std::string> deleteAccount() {
    // Opened before any record is touched: if the blob store cannot be opened, the verb fails with
    // the account still intact.
    auto blobs = openBlobStore(req_.config);
    if (!blobs) return fail(blobs.error());
    // Yields the ids of the files that went with the account. They are needed below to remove the
    // blobs and to give the count in the log.
    auto gone = storage_->deleteAccount(req_.target);
    if (!gone) return fail(gone.error());
    if (!*gone) return noAccount();
    for (const std::string& id : **gone) (*blobs)->remove(id);
    logChange(fmt::format("deleted account {} and the {} file(s) it sent or received", req_.target,
                          (*gone)->size()));
    return std::string();
  }

  Result<std::string> files() {
    // Left empty, this lists the files of all accounts. An address without an account is an error,
    // so a mistyped one is not mistaken for an account with no files.
    std::optional<int64_t> who;
    if (!req_.account.empty()) {
      auto a = storage_->accountByEmail(req_.account);
      if (!a) return fail(a.error());
      if (!*a) return fail("there is no account for {} on this relay", req_.account);
      who = (*a)->id;
    }
    auto all = storage_->unexpiredFiles(who, now_);
    if (!all) return fail(all.error());
    if (!req_.json) return filesTable(*all);
    Json list = Json::array();
    for (const StoredFile& f : *all) list.push_back(fileJson(f));
    return jsonText(list);
  }

  Result<std::string> deleteFile() {
    auto blobs = openBlobStore(req_.config);
    if (!blobs) return fail(blobs.error());
    // The record first: once it is gone no relay hands the blob out.
    auto found = storage_->fileById(req_.target, now_);
    if (!found) return fail(found.error());
    // The record was fetched first because the log line needs its sender, recipient and size,
    // which are gone after this call. An empty lookup does not stop the deletion: an expired file
    // can still have a record to delete, and is then logged as "(expired)".
    auto gone = storage_->deleteFile(req_.target);
    if (!gone) return fail(gone.error());
    if (!*gone) return fail("there is no file {} on this relay", req_.target);
    (*blobs)->remove(req_.target);
    logChange(*found ? fmt::format("deleted file {} from {} to {} ({} bytes)", req_.target,
                                   (*found)->senderEmail, (*found)->recipientEmail,
                                   (*found)->sizeBytes)
                     : fmt::format("deleted file {} (expired)", req_.target));
    return std::string();
  }

  Unexpected noAccount() const {
    return fail("there is no account for {} on this relay", req_.target);
  }

  // A reference, not a copy: the request must outlive this object. In runAdmin it does, since the
  // Verbs there is a temporary that ends with the return statement.
  const AdminRequest& req_;
  int64_t now_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace

Result<std::string> runAdmin(const AdminRequest& request, int64_t now) {
  return Verbs(request, now).run();
}

}  // namespace mervanto::relay::admin
