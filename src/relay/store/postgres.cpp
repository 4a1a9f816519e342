#include "relay/store/postgres.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>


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

using Clock = std::chrono::steady_clock;

// How long the database may take before the relay gives up on it. The
// server cancels a statement after kStatementTimeout itself; the relay's own
// deadline, a little longer, catches a server or a link that has stopped
// answering altogether (a frozen host, a dropped route), which no server
// setting can. A lost connection is not tried again for kRetryAfterFailure,
// so that requests meanwhile fail at once instead of each waiting for a
// connection that will not come.
constexpr auto kStatementTimeout = std::chrono::seconds(5);
constexpr auto kLockTimeout = std::chrono::seconds(3);
constexpr auto kAnswerDeadline = kStatementTimeout + std::chrono::seconds(3);
constexpr auto kRetryAfterFailure = std::chrono::seconds(2);
// What the connection is made with unless the URL says otherwise: a server
// that accepts no connection within seconds is down, and keepalives (and,
// on TCP, a limit on unacknowledged data) find a dead peer of an idle or a
// busy connection.
constexpr const char* kConnectDefaults[][2] = {
    {"connect_timeout", "3"},   {"keepalives", "1"},          {"keepalives_idle", "5"},
    {"keepalives_interval", "2"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "8000"},
};

Unexpected unavailable(std::string message) {
  return Unexpected(Error(std::move(message), ErrorKind::unavailable));
}

// Errors that say the database is going away, restarting, overloaded or
// cut off, rather than that the statement was wrong: class 08 (connection
// exception), 57P01-57P03 (shutting down, starting up), 57014 (cancelled,
// which is how the statement timeout ends a statement), 55P03 (the lock
// timeout) and 53300 (too many connections).
bool isOutage(const char* sqlstate) {
  std::string_view code = sqlstate ? sqlstate : "";
  return code.starts_with("08") || code.starts_with("57P0") || code == "57014" ||
         code == "55P03" || code == "53300";
}

// What the connections to one database have learnt of its outages. After
// a failed attempt to connect, the others fail at once for
// kRetryAfterFailure, and then one tries while the rest keep failing at
// once: workers do not pile up behind connections that will not come.
struct Outage {
  std::mutex mu;
  bool down = false;     // the last attempt to connect failed
  bool probing = false;  // and one connection is trying again now
  Clock::time_point retryAt{};
  Error why;
};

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
  PostgresDatabase(std::string url, std::string password, std::shared_ptr<Outage> outage)
      : url_(std::move(url)), password_(std::move(password)), outage_(std::move(outage)) {}
  ~PostgresDatabase() override { PQfinish(conn_); }
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  // Makes the connection unless the database is known to be away; a
  // failure is of kind unavailable.
  Result<> connectUnlessDown() {
    {
      std::lock_guard lock(outage_->mu);
      if (outage_->down) {
        if (Clock::now() < outage_->retryAt || outage_->probing) return fail(outage_->why);
        outage_->probing = true;
      }
    }
    auto made = connect();
    std::lock_guard lock(outage_->mu);
    outage_->probing = false;
    outage_->down = !made;
    if (made) return {};
    PQfinish(conn_);
    conn_ = nullptr;
    outage_->retryAt = Clock::now() + kRetryAfterFailure;
    outage_->why = made.error().find(ErrorKind::unavailable)
                       ? made.error()
                       : Error(made.error().message(), ErrorKind::unavailable);
    return fail(outage_->why);
  }

  Result<Statement> prepare(std::string_view sql) override {
    if (auto r = connected(); !r) return fail(r.error());
    return Statement(std::make_unique<PostgresStatement>(*this, dollarParameters(sql)));
  }

  Result<> exec(const char* sql) override {
    auto res = run(sql, nullptr);
    if (!res) return fail(res.error());
    return {};
  }

  int64_t changes() const override { return changes_; }

  // Every writing transaction holds the writer lock until it ends, so
  // transactions across all relays run one after another, as they do in
  // SQLite, and what one reads stays true until it commits.
  Result<> begin() override {
    if (auto r = exec("BEGIN"); !r) return r;
    inTransaction_ = true;
    auto lock = query("SELECT pg_advisory_xact_lock($1::int, 1)", {std::to_string(namespace_)});
    if (!lock) return fail(lock.error());
    return {};
  }
  // The commit returns before its log record is flushed; a later commit
  // that waits flushes it too.
  Result<> beginLazy() override {
    if (auto r = begin(); !r) return r;
    return exec("SET LOCAL synchronous_commit TO OFF");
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

  bool exclusive() const override { return false; }
  Result<bool> ownerGone(int64_t owner) override {
    auto got = query("SELECT pg_try_advisory_lock($1)", {std::to_string(ownerKey(owner))});
    if (!got) return fail(got.error());
    if (PQgetvalue(got->get(), 0, 0)[0] != 't') return false;
    auto done = query("SELECT pg_advisory_unlock($1)", {std::to_string(ownerKey(owner))});
    if (!done) return fail(done.error());
    return true;
  }
  std::string_view engine() const override { return "postgresql"; }

  // Runs sql with text parameters; the result when it succeeded.
  Result<PgResult> query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    return run(sql, &params);
  }

 private:
  Result<> connect() {
    PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    std::vector<const char*> keys, values;
    // Before dbname, whose URL is expanded in its place: what the URL sets wins.
    for (const auto& kv : kConnectDefaults) {
      keys.push_back(kv[0]);
      values.push_back(kv[1]);
    }
    keys.insert(keys.end(), {"dbname", "application_name"});
    values.insert(values.end(), {url_.c_str(), "mervanto-relay"});
    if (!password_.empty()) {
      keys.push_back("password");
      values.push_back(password_.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn_) return unavailable("could not connect to the database: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      return unavailable("could not connect to the database: " + oneLine(PQerrorMessage(conn_)));
    }
    // Notices ("already exists, skipping") are not the operator's business.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    return setUp();
  }


  static int lockNumber(SharedLock which) { return which == SharedLock::writer ? 1 : 2; }
  // Puts the namespace in the upper 32 bits and the owner in the lower: 1 and 5 give 4294967301.
  // The cast to uint32_t keeps a negative hash from filling the upper bits. PostgreSQL keeps
  // one-number keys apart from two-number keys, so these never meet the shared locks.
  int64_t ownerKey(int64_t owner) const {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(namespace_)) << 32) |
                                static_cast<uint64_t>(owner));
  }

  // What every session needs: its time limits and its lock names.
  Result<> setUp() {
    const std::string limits =
        fmt::format("SET statement_timeout = {}; SET lock_timeout = {}",
                    std::chrono::milliseconds(kStatementTimeout).count(),
                    std::chrono::milliseconds(kLockTimeout).count());
    if (auto r = run(limits, nullptr); !r) return fail(r.error());
    auto ns = query("SELECT hashtext(current_schema())", {});
    if (!ns) return fail(ns.error());
    namespace_ = PQgetisnull(ns->get(), 0, 0) ? 0 : std::stoll(PQgetvalue(ns->get(), 0, 0));
    return {};
  }

  // A connection lost between statements is made again (the server was
  // restarted, a proxy dropped it); one lost inside a transaction is not,
  // since what the transaction did is gone with it.
  Result<> connected() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && (inTransaction_ || !closedByServer())) return {};
    if (inTransaction_) return unavailable("the connection to the database was lost");
    return connectUnlessDown();
  }

  // Whether the server has ended this idle connection: a server that shuts
  // down or restarts says so and closes it, and a statement sent into it
  // would fail although a new connection would work.
  bool closedByServer() {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return !PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK;
  }

  // The connection is given up: its state is unknown (a statement may still
  // be running at the server), so the next statement makes a new one.
  Unexpected drop(std::string message) {
    PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    return unavailable(std::move(message));
  }

  // Waits until the server's answer can be read, or the deadline passes.
  bool readable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // Sends sql (with parameters, or as one or more statements without) and
  // collects its results under the relay's deadline; the last result when
  // every one succeeded. A statement with parameters is prepared once per
  // connection and then only executed, so the server parses and plans each
  // of the relay's few statements once instead of at every request.
  Result<PgResult> run(const std::string& sql, const std::vector<std::optional<std::string>>* params) {
    if (auto r = connected(); !r) return fail(r.error());
    if (!params) {
      if (!PQsendQuery(conn_, sql.c_str())) return sendFailed();
      return collect();
    }
    auto name = preparedName(sql, static_cast<int>(params->size()));
    if (!name) return fail(name.error());
    std::vector<const char*> values;
    values.reserve(params->size());
    for (const auto& p : *params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0)) {
      return sendFailed();
    }
    return collect();
  }

  // The name sql is prepared under on this connection, preparing it first
  // if need be.
  Result<std::string> preparedName(const std::string& sql, int parameters) {
    if (auto known = prepared_.find(sql); known != prepared_.end()) return known->second;
    std::string name = fmt::format("m{}", prepared_.size() + 1);
    if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), parameters, nullptr)) return sendFailed();
    if (auto made = collect(); !made) return fail(made.error());
    prepared_.emplace(sql, name);
    return name;
  }

  Unexpected sendFailed() {
    return drop("sending a query to the database: " + oneLine(PQerrorMessage(conn_)));
  }

  // The results of what was just sent, under the relay's deadline.
  Result<PgResult> collect() {
    const auto deadline = Clock::now() + kAnswerDeadline;
    PgResult last;
    std::optional<Error> failed;
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!readable(deadline)) {
          return drop(fmt::format("the database did not answer within {} s",
                                  std::chrono::seconds(kAnswerDeadline).count()));
        }
        if (!PQconsumeInput(conn_)) {
          return drop("the connection to the database was lost: " +
                      oneLine(PQerrorMessage(conn_)));
        }
      }
      PgResult res(PQgetResult(conn_));
      if (!res) break;
      auto status = PQresultStatus(res.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failed) {
        std::string why = "running a query: " + oneLine(PQresultErrorMessage(res.get()));
        const bool outage = isOutage(PQresultErrorField(res.get(), PG_DIAG_SQLSTATE)) ||
                            PQstatus(conn_) != CONNECTION_OK;
        failed = Error(std::move(why), outage ? ErrorKind::unavailable : ErrorKind::plain);
      }
      last = std::move(res);
    }
    if (failed) return fail(*failed);
    const char* n = last ? PQcmdTuples(last.get()) : nullptr;
    changes_ = (n && *n) ? std::stoll(n) : 0;
    return last;
  }

  // With the connection lost, the server has rolled the transaction back.
  Result<> finishTransaction(const char* sql) {
    inTransaction_ = false;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      return unavailable("the connection to the database was lost");
    }
    return exec(sql);
  }

  std::string url_, password_;
  PGconn* conn_ = nullptr;
  int64_t namespace_ = 0;
  int64_t changes_ = 0;
  bool inTransaction_ = false;
  std::shared_ptr<Outage> outage_;
  // The statements prepared on this connection, by their SQL.
  std::unordered_map<std::string, std::string> prepared_;
};

// Connections to one database that share what they learn of its outages.
ConnectionMaker connections(const std::string& url, const std::string& password) {
  auto outage = std::make_shared<Outage>();
  return [url, password, outage]() -> Result<std::unique_ptr<Database>> {
    auto db = std::make_unique<PostgresDatabase>(url, password, outage);
    if (auto r = db->connectUnlessDown(); !r) return fail(r.error());
    return std::unique_ptr<Database>(std::move(db));
  };
}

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
  return connections(url, password)();
}

Result<ConnectionPool> openPostgresPool(const std::string& url, const std::string& password,
                                        size_t size) {
  if (auto r = checkPostgresUrl(url); !r) return fail(r.error());
  auto more = connections(url, password);
  auto first = more();
  if (!first) return fail(first.error());
  return ConnectionPool(std::move(*first), std::move(more), size);
}

}  // namespace mervanto::relay
