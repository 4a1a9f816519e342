/*
 * Runs the relay's SQL on PostgreSQL over one libpq connection. A statement collects its
 * parameters as text, sends everything at the first step() and then walks the rows held in memory.
 * Advisory locks on the server let several relays share the database: one for writers, one more
 * shared lock, and one per session that shows its owner is alive. They end with the session, so a
 * reconnect goes through setUp() again to regain the owner lock.
 */
#include "relay/store/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <optional>
#include <vector>

#include "relay/secrets.h"

namespace mervanto::relay {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message ends with a newline and sometimes spans lines; one line
// reads better in a log.
std::string oneLine(const char* message) {
  std::string s(message ? message : "unknown error");
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The statements are written with SQLite's ?1, ?2...; PostgreSQL numbers
// its parameters $1, $2... None of our statements has a '?' in a literal.
std::string dollarParameters(std::string_view sql) {
  // Only the mark changes, so ?12 becomes $12 and the numbering stays.
  std::string out(sql);
  for (char& c : out) {
    if (c == '?') c = '$';
  }
  return out;
}

class PostgresDatabase;

// Serves for one run: once stepped, later binds have no effect and the query is not sent again. It
// refers to its database, which must outlive it.
class PostgresStatement final : public StatementEngine {
 public:
  PostgresStatement(PostgresDatabase& db, std::string sql) : db_(db), sql_(std::move(sql)) {}

  void bind(int index, std::string_view text) override { slot(index) = std::string(text); }
  void bind(int index, int64_t value) override { slot(index) = std::to_string(value); }
  void bindNull(int index) override { slot(index) = std::nullopt; }

  Result<bool> step() override;

  // Valid only after step() returned true, since row_ is -1 before that. NULL reads as an empty
  // string.
  std::string text(int column) const override {
    return std::string(PQgetvalue(result_.get(), row_, column),
                       static_cast<size_t>(PQgetlength(result_.get(), row_, column)));
  }
  // Values arrive as text, so "42" is parsed to 42. NULL, or text that does not start with a
  // number, gives 0.
  int64_t integer(int column) const override {
    const char* v = PQgetvalue(result_.get(), row_, column);
    int64_t n = 0;
    std::from_chars(v, v + PQgetlength(result_.get(), row_, column), n);
    return n;
  }
  bool isNull(int column) const override { return PQgetisnull(result_.get(), row_, column) != 0; }

 private:
  // Grows the list to reach index, which starts at 1. Binding 3 first makes three slots, and 1 and
  // 2 are sent as NULL unless bound later.
  std::optional<std::string>& slot(int index) {
    if (params_.size() < static_cast<size_t>(index)) params_.resize(static_cast<size_t>(index));
    return params_[static_cast<size_t>(index) - 1];
  }

  PostgresDatabase& db_;
  std::string sql_;
  std::vector<std::optional<std::string>> params_;
  PgResult result_;
  // Stands before the first row until step() moves it.
  int row_ = -1;
  bool ran_ = false;
};

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(PGconn* conn) : conn_(conn) {}
  // Closing the session also releases its advisory locks, the owner lock among them.
  ~PostgresDatabase() override { PQfinish(conn_); }
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  // What every session needs: its lock names and its owner lock.
  Result<> setUp() {
    // Hashing the schema name gives relays on the same schema the same lock names. With no current
    // schema the result is NULL and 0 is used.
    auto ns = query("SELECT hashtext(current_schema())", {});
    if (!ns) return fail(ns.error());
    namespace_ = PQgetisnull(ns->get(), 0, 0) ? 0 : std::stoll(PQgetvalue(ns->get(), 0, 0));
    // The owner lock is held for as long as the session lasts: its absence
    // tells the other relays that this one's downloads in flight have ended.
    for (int tries = 0; tries < 10; ++tries) {
      // The mask keeps 31 bits and the final 1 makes the number odd, so it is never 0, which means
      // none chosen: hex 80000004 becomes 4, then 5. After a reconnect the old number is tried
      // first; if it is still held, it is cleared below and another is drawn.
      if (owner_ == 0) owner_ = static_cast<int64_t>(std::stoul(randomHex(4), nullptr, 16) & 0x7fffffff) | 1;
      auto got = query("SELECT pg_try_advisory_lock($1)", {std::to_string(ownerKey(owner_))});
      if (!got) return fail(got.error());
      if (PQgetvalue(got->get(), 0, 0)[0] == 't') return {};
      owner_ = 0;
    }
    return fail("could not find a free relay number in the database");
  }

  Result<Statement> prepare(std::string_view sql) override {
    if (auto r = connected(); !r) return fail(r.error());
    return Statement(std::make_unique<PostgresStatement>(*this, dollarParameters(sql)));
  }

  // Unlike query(), this can run several statements in one string, takes no parameters and leaves
  // changes() as it was.
  Result<> exec(const char* sql) override {
    if (auto r = connected(); !r) return fail(r.error());
    PgResult res(PQexec(conn_, sql));
    auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return fail("running SQL: {}", oneLine(PQerrorMessage(conn_)));
    }
    return {};
  }

  int64_t changes() const override { return changes_; }

  // Every writing transaction holds the writer lock until it ends, so
  // transactions across all relays run one after another, as they do in
  // SQLite, and what one reads stays true until it commits.
  Result<> begin() override {
    if (auto r = exec("BEGIN"); !r) return r;
    // Set only once BEGIN has succeeded: until then a lost connection may still be reopened,
    // afterwards connected() refuses to.
    inTransaction_ = true;
    // Waits its turn, and the server releases the lock when the transaction ends. The 1 must equal
    // lockNumber(SharedLock::writer), or tryLock() for the writer would use a different lock.
    auto lock = query("SELECT pg_advisory_xact_lock($1::int, 1)", {std::to_string(namespace_)});
    if (!lock) return fail(lock.error());
    return {};
  }
  Result<> commit() override { return finishTransaction("COMMIT"); }
  Result<> rollback() override { return finishTransaction("ROLLBACK"); }

  // Does not wait: false means another session holds the lock. It belongs to the session, not to a
  // transaction, and the same session can take it repeatedly, needing one unlock() for each.
  Result<bool> tryLock(SharedLock which) override {
    auto got = query("SELECT pg_try_advisory_lock($1::int, $2::int)",
                     {std::to_string(namespace_), std::to_string(lockNumber(which))});
    if (!got) return fail(got.error());
    return PQgetvalue(got->get(), 0, 0)[0] == 't';
  }
  Result<> unlock(SharedLock which) override {
    auto done = query("SELECT pg_advisory_unlock($1::int, $2::int)",
                      {std::to_string(namespace_), std::to_string(lockNumber(which))});
    if (!done) return fail(done.error());
    return {};
  }

  Result<bool> ownerGone(int64_t owner) override {
    // A session can always take its own lock again, so without this test the relay would report
    // itself gone.
    if (owner == owner_) return false;
    auto got = query("SELECT pg_try_advisory_lock($1)", {std::to_string(ownerKey(owner))});
    if (!got) return fail(got.error());
    if (PQgetvalue(got->get(), 0, 0)[0] != 't') return false;
    // Getting the lock proved that no session holds it; it is given back at once, or this relay
    // would make that owner look alive to the others.
    auto done = query("SELECT pg_advisory_unlock($1)", {std::to_string(ownerKey(owner))});
    if (!done) return fail(done.error());
    return true;
  }
  int64_t owner() const override { return owner_; }
  std::string_view engine() const override { return "postgresql"; }

  // Runs sql with text parameters; the result when it succeeded.
  Result<PgResult> query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    if (auto r = connected(); !r) return fail(r.error());
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers refer to the strings in params, which last through the call; a null pointer
    // sends NULL.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // The final 0 asks for results as text, which integer() and the tests for 't' depend on. No
    // parameter types are given, so the server infers them.
    PgResult res(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
    auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return fail("running a query: {}", oneLine(PQerrorMessage(conn_)));
    }
    const char* n = PQcmdTuples(res.get());
    // The count is empty for commands that have none, which gives 0. A SELECT sets it too, lock
    // queries included, so changes() must be read before the next query.
    changes_ = (n && *n) ? std::stoll(n) : 0;
    return res;
  }

 private:
  static int lockNumber(SharedLock which) { return which == SharedLock::writer ? 1 : 2; }
  // Puts the namespace in the upper 32 bits and the owner in the lower: 1 and 5 give 4294967301.
  // The cast to uint32_t keeps a negative hash from filling the upper bits. PostgreSQL keeps
  // one-number keys apart from two-number keys, so these never meet the shared locks.
  int64_t ownerKey(int64_t owner) const {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(namespace_)) << 32) |
                                static_cast<uint64_t>(owner));
  }

  // A connection lost between requests is opened again (the server was
  // restarted, a proxy dropped it); one lost inside a transaction is not,
  // since what the transaction did is gone with it.
  Result<> connected() {
    // This is libpq's last known state, not a probe. A dropped connection is noticed when a
    // command fails, and the next call outside a transaction reopens it.
    if (PQstatus(conn_) == CONNECTION_OK) return {};
    if (inTransaction_) return fail("the connection to the database was lost");
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      return fail("could not reach the database: {}", oneLine(PQerrorMessage(conn_)));
    }
    // Calls query(), which comes back here, but the connection is now good, so it returns at once.
    return setUp();
  }

  Result<> finishTransaction(const char* sql) {
    inTransaction_ = false;
    return exec(sql);
  }

  PGconn* conn_;
  int64_t namespace_ = 0;
  int64_t owner_ = 0;
  int64_t changes_ = 0;
  bool inTransaction_ = false;
};

// Sends the query on the first call only. With two rows, row_ goes from -1 to 0 and 1, and the
// third call returns false. After a failed query there is no result, so further calls return
// false.
Result<bool> PostgresStatement::step() {
  if (!ran_) {
    ran_ = true;
    auto res = db_.query(sql_, params_);
    if (!res) return fail(res.error());
    result_ = std::move(*res);
  }
  if (!result_ || row_ + 1 >= PQntuples(result_.get())) return false;
  ++row_;
  return true;
}

}  // namespace

Result<> checkPostgresUrl(const std::string& url) {
  if (url.rfind("postgresql://", 0) != 0 && url.rfind("postgres://", 0) != 0) {
    return fail("--database must be sqlite:PATH or a postgresql:// URL, not {:?}", url);
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string why = oneLine(err);
    PQfreemem(err);
    return fail("--database is not a valid PostgreSQL URL: {}", why);
  }
  bool hasPassword = false;
  // The parser lists the options it knows, with a null value for those not given, so a password is
  // found both before the host and as a URL parameter.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) hasPassword = true;
  }
  PQconninfoFree(opts);
  if (hasPassword) {
    return fail("put the database password in MERVANTO_RELAY_DATABASE_PASSWORD or a pgpass file, "
                "not in --database");
  }
  return {};
}

Result<std::unique_ptr<Database>> openPostgres(const std::string& url, const std::string& password) {
  if (auto r = checkPostgresUrl(url); !r) return fail(r.error());
  // The final 1 in the connect call makes libpq expand the URL given as dbname. Later entries win
  // over what the URL sets, so the name and the password here take precedence.
  std::vector<const char*> keys = {"dbname", "application_name"};
  std::vector<const char*> values = {url.c_str(), "mervanto-relay"};
  // An empty password is left out, so libpq can look in its other sources, such as a pgpass file.
  if (!password.empty()) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn) return fail("could not connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish() frees it.
    std::string why = oneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return fail("could not connect to the database: {}", why);
  }
  // Notices ("already exists, skipping") are not the operator's business.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // The object owns the connection from here on, so a failed setUp() closes it.
  auto db = std::make_unique<PostgresDatabase>(conn);
  if (auto r = db->setUp(); !r) return fail(r.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace mervanto::relay
