#include "relay/relay.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/version.h"
#include "relay/api/routes.h"
#include "relay/api/wire.h"
#include "relay/blobs/folder.h"
#include "relay/blobs/s3_store.h"
#include "relay/http/server.h"
#include "relay/log.h"
#include "relay/store/postgres.h"
#include "relay/store/sqlite.h"

namespace mervanto::relay {
namespace fs = std::filesystem;
Result<std::unique_ptr<Database>> openDatabase(const RelayConfig& c, SqliteUse use) {
  if (c.database.empty()) return openSqlite(c.dataDir / "relay.db", use);
  if (c.database.rfind("sqlite:", 0) == 0) return openSqlite(c.database.substr(7), use);
  return openPostgres(c.database, c.databasePassword);
}

Result<ConnectionPool> openConnections(const RelayConfig& c) {
  const auto size = static_cast<size_t>(std::max(1, c.databaseConnections));
  if (c.database.empty()) return openSqlitePool(c.dataDir / "relay.db", size);
  if (c.database.rfind("sqlite:", 0) == 0) return openSqlitePool(c.database.substr(7), size);
  return openPostgresPool(c.database, c.databasePassword, size);
}

namespace {

// The longest an upload may take and still be going: every byte the
// largest file allows, at the edge's minimum rate, after its grace period;
// plus an hour, for the clocks of the relay and the store to differ.
std::chrono::seconds longestUpload(const RelayConfig& c) {
  http::ServerLimits edge;
  constexpr int64_t kFormOverhead = 64 * 1024;
  auto transfer =
      std::chrono::seconds((c.limits.maxFileBytes + kFormOverhead) / edge.minBytesPerSecond);
  return std::chrono::duration_cast<std::chrono::seconds>(edge.rateGrace) + transfer +
         std::chrono::hours(1);
}

}  // namespace

Result<std::unique_ptr<BlobStore>> openBlobStore(const RelayConfig& c) {
  if (!c.s3) return openBlobFolder(c.dataDir / "files");
  S3Settings s = *c.s3;
  if (s.abandonAfter.count() == 0) s.abandonAfter = longestUpload(c);
  return openS3Store(s);
}

namespace {

// The metrics are on their own address, which operators keep away from the
// public: only /metrics is there.
http::Response metricsAnswer(Relay& relay, const http::Request& req) {
  if (req.path != "/metrics") return textReply(404, "only /metrics is here\n");
  if (req.method != "GET") return textReply(405, "use GET\n");
  http::Response res = textReply(200, relay.renderMetrics());
  res.contentType = "text/plain; version=0.0.4; charset=utf-8";
  return res;
}

}  // namespace

Relay::Relay(RelayConfig config, std::unique_ptr<Storage> storage, std::unique_ptr<BlobStore> blobs,
             std::unique_ptr<Mailer> mailer)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      blobs_(std::move(blobs)),
      ends_(std::make_unique<DownloadEnds>(*storage_, *blobs_)),
      mailer_(std::make_unique<WatchedMailer>(std::move(mailer))),
      throttles_(config_.throttles, storage_->engine() == "postgresql" ? storage_.get() : nullptr) {
  addHealthCheck("database", [this] { return storage_->ping(); });
  addHealthCheck("blobs", [this] { return blobs_->check(); });
  addHealthCheck("mail", [this] { return mailer_->check(); });
}

// The threads use the storage, blobs and servers, so they must be joined before those members are
// destroyed. Destroying a thread still joinable would also end the process.
Relay::~Relay() {
  stop();
  if (sweeper_.joinable()) sweeper_.join();
  if (metricsThread_.joinable()) metricsThread_.join();
}

Result<std::unique_ptr<Relay>> Relay::openUnserved(RelayConfig config) {
  std::error_code ec;
  fs::create_directories(config.dataDir, ec);
  if (ec) return fail("could not create {}: {}", config.dataDir.string(), ec.message());
  // The data folder holds every stored file: nobody else needs to read it.
  ::chmod(config.dataDir.c_str(), 0700);
  if (!config.mailDir.empty()) {
    fs::create_directories(config.mailDir, ec);
    if (ec) return fail("could not create {}: {}", config.mailDir.string(), ec.message());
  }
  auto db = openConnections(config);
  if (!db) return fail(db.error());
  const auto started = config.clock().time_since_epoch();
  auto storage = Storage::open(std::move(*db),
                               std::chrono::duration_cast<std::chrono::seconds>(started).count());
  if (!storage) return fail(storage.error());
  auto blobs = openBlobStore(config);
  if (!blobs) return fail(blobs.error());

  std::unique_ptr<Mailer> mailer =
      config.mailDir.empty() ? newSmtpMailer(config.smtpUrl, config.mailFrom, config.smtpPassword)
                             : newDirMailer(config.mailDir, config.mailFrom);
  return std::unique_ptr<Relay>(
      new Relay(std::move(config), std::move(*storage), std::move(*blobs), std::move(mailer)));
}

Result<std::unique_ptr<Relay>> Relay::open(RelayConfig config) {
  // A client that goes away mid-reply must cost one connection, not the
  // whole process.
  ::signal(SIGPIPE, SIG_IGN);
  auto opened = openUnserved(std::move(config));
  if (!opened) return fail(opened.error());
  std::unique_ptr<Relay> relay = std::move(*opened);
  const RelayConfig& c = relay->config_;

  http::Listen listen{c.listenHost, c.listenPort,     c.tlsCert,
                      c.tlsKey,     c.trustedProxies, c.proxyProtocol};
  http::ServerLimits limits;
  limits.workers = c.threads;
  // TLS and the copies of every body run on the I/O threads: one a core, as
  // a web server's workers would be, so they never cap what the machine moves.
  limits.ioThreads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  limits.maxConnections = c.maxConnections;
  limits.maxPerAddress = c.maxConnectionsPerAddress;
  limits.stallLimit = c.stallLimit;
  Relay* r = relay.get();
  auto server = http::Server::open(
      listen, limits, [r](http::Request& req) { return answer(*r, req); }, streamsBody,
      [r](const http::Completed& c) {
        r->metrics_.countRequest(c.method, c.route, c.status, c.seconds);
      });
  if (!server) return fail(server.error());
  relay->http_ = std::move(*server);
  relay->port_ = relay->http_->port();
  if (!c.metricsHost.empty()) {
    http::ServerLimits small;
    small.workers = 2;
    small.ioThreads = 1;
    small.maxConnections = 64;
    small.maxPerAddress = 16;
    http::Listen metricsListen{c.metricsHost, c.metricsPort, "", "", {}, false};
    auto metrics = http::Server::open(metricsListen, small,
                                      [r](http::Request& req) { return metricsAnswer(*r, req); });
    if (!metrics) return fail("--metrics-listen: {}", metrics.error().message());
    relay->metricsHttp_ = std::move(*metrics);
    relay->metricsPort_ = relay->metricsHttp_->port();
  }
  // A crash between a blob's rename and its commit leaves a blob nobody
  // knows; it is removed here, and by every sweep after.
  relay->removeOrphans();
  return relay;
}

int64_t Relay::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(config_.clock().time_since_epoch())
      .count();
}

int64_t Relay::longestDownload(int64_t bytes) const {
  // The edge's rate rule, which the relay does not change.
  auto longest = http::ServerLimits{}.longestTransfer(bytes);
  return std::chrono::ceil<std::chrono::seconds>(longest).count() + 1;
}

// Blocks until the HTTP server ends. If stop() came first, it returns success without starting a
// thread.
Result<> Relay::run() {
  if (!http_) return fail("this relay was opened without a socket");
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    started_ = true;
    sweeper_ = std::thread([this] { sweeperLoop(); });
    if (metricsHttp_) metricsThread_ = std::thread([this] { metricsHttp_->run(); });
  }
  http_->run();
  return {};
}

void Relay::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so the sweeper cannot miss it between testing stopping_ and going to sleep.
    // Calling stop() again does no more than repeat the signals, as the destructor does after a
    // normal stop.
    stopping_ = true;
  }
  wake_.notify_all();
  if (http_) http_->stop();
  if (metricsHttp_) metricsHttp_->stop();
}

std::string Relay::startupLine() const {
  const RelayConfig& c = config_;
  bool ipv6 = c.listenHost.find(':') != std::string::npos;
  std::string socket = ipv6 ? fmt::format("[{}]:{}", c.listenHost, port_)
                            : fmt::format("{}:{}", c.listenHost, port_);
  // The database URL may name hosts and users; it never holds the password.
  bool postgres = c.database.rfind("postgresql", 0) == 0 || c.database.rfind("postgres:", 0) == 0;
  std::string records = postgres ? ", records in " + c.database : "";
  // Nor does the SMTP URL: its password comes from the environment.
  std::string mail =
      c.mailDir.empty() ? "sent via " + c.smtpUrl : "written to " + c.mailDir.string();
  std::string metrics;
  if (metricsHttp_) {
    bool v6 = c.metricsHost.find(':') != std::string::npos;
    metrics = fmt::format(", metrics at http://{}{}{}:{}/metrics", v6 ? "[" : "", c.metricsHost,
                          v6 ? "]" : "", metricsPort_);
  }
  return fmt::format(
      "mervanto-relay {} listening on {} ({}), clients use {}; data in {}{}, mail "
      "{}{}",
      mervanto::kVersion, socket, c.tlsCert.empty() ? "plain HTTP" : "HTTPS", c.publicUrl,
      c.dataDir.string(), records, mail, metrics);
}

void Relay::reloadTls() {
  if (!http_) return;
  if (config_.tlsCert.empty()) return logLine("SIGHUP: plain HTTP, no certificate to reload");
  auto loaded = http_->reloadTls();
  if (loaded) {
    logLine(fmt::format("reloaded the TLS certificate and key: {}", *loaded));
  } else {
    logLine(fmt::format("kept the TLS certificate in use: {}", loaded.error().message()));
  }
}

void Relay::removeOrphans() {
  // The callback answers true for a blob to keep.
  size_t orphans = blobs_->removeOrphans([this](const std::string& id) {
    auto known = storage_->fileKnown(id);
    // When the database cannot say, the blob stays: a later sweep will know.
    return !known || *known;
  });
  if (orphans > 0) logLine(fmt::format("removed {} incomplete upload(s)", orphans));
}

void Relay::retryFinishes() {
  for (const std::string& id : storage_->retryFinishes()) blobs_->remove(id);
}

Result<> Relay::sweep() {
  auto mine = storage_->trySweeperLock();
  if (!mine) return fail(mine.error());
  // Another holder has the lock and does the sweeping, so this counts as success.
  if (!*mine) return {};
  auto gone = storage_->sweep(now());
  if (gone) {
    // The records are already gone here. Removing blobs first could leave a record whose file is
    // missing.
    for (const std::string& id : *gone) blobs_->remove(id);
    removeOrphans();
  }
  // Released after a failed sweep too, which is why the error is returned only below.
  storage_->releaseSweeperLock();
  if (!gone) return fail(gone.error());
  return {};
}

void Relay::addHealthCheck(std::string cause, HealthCheck check) {
  std::lock_guard lock(healthMu_);
  healthChecks_.emplace_back(std::move(cause), std::move(check));
}

Result<> Relay::health() {
  std::vector<std::pair<std::string, HealthCheck>> checks;
  {
    std::lock_guard lock(healthMu_);
    checks = healthChecks_;
  }
  for (auto& [cause, check] : checks) {
    if (auto r = check(); !r) {
      logLine(fmt::format("health check failed: {}: {}", cause, r.error().message()));
      return fail("{}", cause);
    }
  }
  return {};
}

std::string Relay::renderMetrics() {
  Gauges g;
  if (http_) {
    http::Traffic t = http_->traffic();
    g.bytesIn = t.bytesIn;
    g.bytesOut = t.bytesOut;
    g.connections = t.connections;
  }
  g.blobFailures = blobs_->failures();
  g.mailFailures = mailer_->failures();
  if (auto stored = storage_->totals(); stored) {
    g.storedKnown = true;
    g.storedFiles = stored->files;
    g.storedBytes = stored->bytes;
  }
  return metrics_.render(g);
}

void Relay::sweeperLoop() {
  // The heartbeat tells the other relays that this one still runs; it beats
  // more often than the sweep, since a download's end is judged by it.
  const auto beat = std::min<std::chrono::seconds>(config_.sweepEvery, kHeartbeatEvery);
  auto nextSweep = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    (void)storage_->heartbeat(now());
    retryFinishes();
    if (std::chrono::steady_clock::now() >= nextSweep) {
      if (auto r = sweep(); !r) logLine(fmt::format("sweep failed: {}", r.error().message()));
      nextSweep = std::chrono::steady_clock::now() + config_.sweepEvery;
    }
    lock.lock();
    wake_.wait_for(lock, beat, [this] { return stopping_; });
  }
}

}  // namespace mervanto::relay
