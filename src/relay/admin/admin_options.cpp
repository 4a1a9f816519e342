// The command line of `mervanto-relay admin`: one verb, its argument, and
// where the relays keep their records and files.
#include <algorithm>
#include <map>

#include "core/case_fold.h"
#include "core/text.h"
#include "relay/admin/admin.h"
#include "relay/options.h"

namespace mervanto::relay::admin {

// Kept by hand beside kVerbs and kValued; nothing derives one from another, so a new verb or
// option has to be described here as well.
const char* const kAdminUsage =
    R"(Usage: mervanto-relay admin VERB [EMAIL|ID] (--data DIR | --database URL) [--json]

Looks after the accounts and files of a relay, on the records the relays use,
while they run. Every change is logged.

Verbs:
  accounts                 list the accounts: email, key fingerprint, created,
                           files and bytes stored, last sign-in, state
  account EMAIL            show one account
  disable EMAIL            the account can no longer sign in, register again or
                           be sent files; what is stored stays until it expires
  enable EMAIL             let a disabled account in again
  delete-account EMAIL     remove the account, its keys and sessions, and every
                           file it sent or received
  files                    list the stored files: ID, sender, recipient, size,
                           expiry, downloads left (never their contents)
  delete-file ID           remove one stored file

Options:
  --data DIR               the relays' data folder (records in DIR/relay.db
                           unless --database says otherwise); needed by
                           delete-account and delete-file to remove the files
  --database URL           the relays' --database, sqlite:PATH or
                           postgresql://USER@HOST/DB (the password is read from
                           MERVANTO_RELAY_DATABASE_PASSWORD or a pgpass file)
  --blobs s3://...         the relays' object store, with its --s3-credentials
                           (or MERVANTO_RELAY_S3_ACCESS_KEY and _SECRET_KEY):
                           where delete-account and delete-file remove the files
  --account EMAIL          files: only those this account sent or received
  --json                   accounts, account and files: JSON instead of a table
  --help                   show this help
)";

namespace {

// One row drives both parsing and error wording: argument decides how many words the verb takes
// and is also the noun printed when that word is missing.
struct VerbInfo {
  const char* name;
  Verb verb;
  const char* argument;  // what it acts on, or null
};

constexpr VerbInfo kVerbs[] = {
    {"accounts", Verb::accounts, nullptr},
    {"account", Verb::account, "EMAIL"},
    {"disable", Verb::disable, "EMAIL"},
    {"enable", Verb::enable, "EMAIL"},
    {"delete-account", Verb::deleteAccount, "EMAIL"},
    {"files", Verb::files, nullptr},
    {"delete-file", Verb::deleteFile, "ID"},
};

// Gives each refusal in parseAdmin the same usage kind, including those that come back from
// checkDatabase and s3Settings with only their message kept.
Unexpected usage(std::string message) { return Unexpected(Error::usage(std::move(message))); }

// Addresses are stored trimmed and in lower case.
std::string canonical(const std::string& email) { return lowerCase(trimSpace(email)); }

}  // namespace

// Works in two passes. The loop only sorts args into words and options, so options may stand
// before or after the verb; the checks that depend on the verb wait until everything has been
// read.
Result<AdminRequest> parseAdmin(const std::vector<std::string>& args,
                                const std::function<std::string(const char*)>& getenv) {
  AdminRequest out;
  std::vector<std::string> words;
  std::map<std::string, std::string> given;
  // Names that take a value. A name missing here is refused as unknown before s3Settings could see
  // it.
  static const std::vector<std::string> kValued = {
      "data",       "database",      "account",         "blobs",           "s3-credentials",
      "s3-timeout", "s3-part-bytes", "s3-orphan-grace", "s3-abandon-after"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns at once, so later arguments go unchecked and no verb is needed. Arguments before it
    // are still judged: `--help --bogus` shows help, while `--bogus --help` is an error.
    if (a == "--help" || a == "-h" || a == "-help") {
      out.help = true;
      return out;
    }
    if (a.rfind("--", 0) != 0) {
      words.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    // Splits at the first '=' only, so a value may hold more of them: `--database=sqlite:a=b`
    // gives the name database and the value sqlite:a=b.
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // json takes no value; `--json=1` falls through to the unknown option error.
    if (name == "json" && eq == std::string::npos) {
      out.json = true;
      continue;
    }
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) {
      return usage(fmt::format("unknown option --{}; see mervanto-relay admin --help", name));
    }
    // Tests for '=' rather than for an empty value, so `--data=` means an empty value and does not
    // swallow the next argument. The word after a bare option is taken whatever it looks like,
    // even with leading dashes.
    if (eq == std::string::npos) {
      if (i + 1 >= args.size()) return usage(fmt::format("--{} needs a value", name));
      value = args[++i];
    }
    // A repeated option overwrites the earlier one, so the last wins.
    given[name] = value;
  }

  if (words.empty())
    return usage("admin needs a verb, like accounts or disable; see mervanto-relay admin --help");
  const VerbInfo* info = nullptr;
  for (const VerbInfo& v : kVerbs) {
    if (words[0] == v.name) info = &v;
  }
  if (!info)
    return usage(fmt::format("unknown admin verb {:?}; see mervanto-relay admin --help", words[0]));
  out.verb = info->verb;
  // Counts the verb itself: `disable` alone is 1 word of 2 wanted, `accounts x` is 2 of 1. Too few
  // words can only happen when argument is set, so the message below never prints a null.
  size_t wanted = info->argument ? 2 : 1;
  if (words.size() < wanted) {
    return usage(fmt::format("admin {} needs the {} it acts on", info->name, info->argument));
  }
  if (words.size() > wanted) {
    return usage(fmt::format("unexpected argument {:?} after admin {}", words[wanted], info->name));
  }
  if (info->argument) {
    // A file ID is kept exactly as typed; only emails are folded to the stored form.
    out.target = info->verb == Verb::deleteFile ? words[1] : canonical(words[1]);
  }
  if (given.count("account")) {
    if (out.verb != Verb::files) return usage("--account goes with admin files");
    out.account = canonical(given["account"]);
  }
  if (out.json && out.verb != Verb::accounts && out.verb != Verb::account &&
      out.verb != Verb::files) {
    return usage(fmt::format("--json goes with accounts, account and files, not {}", info->name));
  }

  RelayConfig& c = out.config;
  if (!given.count("data") && !given.count("database")) {
    return usage("say where the relay's records are: --data DIR or --database URL");
  }
  // Stays empty when only --database was given, which the check for removing blobs below relies
  // on.
  c.dataDir = given["data"];
  if (given.count("database")) {
    if (auto r = checkDatabase(given["database"]); !r) return usage(r.error().message());
    c.database = given["database"];
    // Taken from the environment and only when --database is given; no option here accepts a
    // password on the command line.
    c.databasePassword = getenv("MERVANTO_RELAY_DATABASE_PASSWORD");
  }
  auto s3 = s3Settings(given, getenv);
  if (!s3) return usage(s3.error().message());
  c.s3 = std::move(*s3);
  // Deleting touches blobs as well as records, so these two verbs need a place to find them.
  // `delete-file ID --database URL` passes the earlier check on records but is refused here unless
  // --data or --blobs is added.
  bool removesBlobs = out.verb == Verb::deleteAccount || out.verb == Verb::deleteFile;
  if (removesBlobs && c.dataDir.empty() && !c.s3) {
    return usage(
        fmt::format("admin {} needs --data DIR, the relays' data folder, or their "
                    "--blobs, to remove the stored files",
                    info->name));
  }
  return out;
}

}  // namespace mervanto::relay::admin
