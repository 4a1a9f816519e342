#include "relay/relay.h"

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "relay/log.h"
#include "relay/routes.h"

namespace mervanto::relay {
namespace fs = std::filesystem;

Relay::Relay(RelayConfig config, std::unique_ptr<Storage> storage, BlobStore blobs,
             std::unique_ptr<Mailer> mailer)
    : config_(std::move(config)), storage_(std::move(storage)), blobs_(std::move(blobs)),
      mailer_(std::move(mailer)), throttles_(config_.throttles) {}

Relay::~Relay() {
  stop();
  if (sweeper_.joinable()) sweeper_.join();
}

Result<std::unique_ptr<Relay>> Relay::open(RelayConfig config) {
  // A client that goes away mid-reply must cost one connection, not the
  // whole process.
  ::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  fs::create_directories(config.dataDir, ec);
  if (ec) return fail("could not create {}: {}", config.dataDir.string(), ec.message());
  // The data folder holds every stored file: nobody else needs to read it.
  ::chmod(config.dataDir.c_str(), 0700);
  if (!config.mailDir.empty()) {
    fs::create_directories(config.mailDir, ec);
    if (ec) return fail("could not create {}: {}", config.mailDir.string(), ec.message());
  }
  auto storage = Storage::open(config.dataDir / "relay.db");
  if (!storage) return fail(storage.error());
  auto blobs = BlobStore::open(config.dataDir / "files");
  if (!blobs) return fail(blobs.error());
  // A crash between a blob's rename and its commit leaves a blob nobody
  // knows; it is removed here.
  auto ids = (*storage)->allFileIds();
  if (!ids) return fail(ids.error());
  size_t orphans = blobs->removeOrphans(std::set<std::string>(ids->begin(), ids->end()));
  if (orphans > 0) logLine(fmt::format("removed {} incomplete upload(s)", orphans));

  std::unique_ptr<Mailer> mailer =
      config.mailDir.empty() ? newSmtpMailer(config.smtpUrl, config.mailFrom, config.smtpPassword)
                             : newDirMailer(config.mailDir, config.mailFrom);
  std::unique_ptr<Relay> relay(
      new Relay(std::move(config), std::move(*storage), std::move(*blobs), std::move(mailer)));
  const RelayConfig& c = relay->config_;

  if (!c.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(c.tlsCert.c_str(), c.tlsKey.c_str());
    if (!tls->is_valid()) {
      return fail("could not use --tls-cert {} and --tls-key {}: check that both are readable PEM "
                  "files and belong together",
                  c.tlsCert, c.tlsKey);
    }
    relay->http_ = std::move(tls);
  } else {
    relay->http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *relay->http_;
  int threads = c.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(5);
  // Uploads and downloads of large files over slow links: a stall of this
  // long ends the connection, a slow but moving one goes on.
  http.set_read_timeout(60);
  http.set_write_timeout(60);
  http.set_tcp_nodelay(true);
  installRoutes(http, *relay);

  if (c.listenPort == 0) {
    int port = http.bind_to_any_port(c.listenHost);
    if (port < 0) return fail("could not listen on {}:0", c.listenHost);
    relay->port_ = port;
  } else {
    if (!http.bind_to_port(c.listenHost, c.listenPort)) {
      return fail("could not listen on {}:{}: the address is in use or not available",
                  c.listenHost, c.listenPort);
    }
    relay->port_ = c.listenPort;
  }
  return relay;
}

int64_t Relay::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(config_.clock().time_since_epoch())
      .count();
}

Result<> Relay::run() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    started_ = true;
    sweeper_ = std::thread([this] { sweeperLoop(); });
  }
  if (!http_->listen_after_bind()) {
    std::lock_guard lock(mu_);
    if (!stopping_) return fail("the relay stopped listening unexpectedly");
  }
  return {};
}

void Relay::stop() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_ && !stopping_;
    stopping_ = true;
  }
  wake_.notify_all();
  if (!http_ || !started) return;
  // The HTTP server ignores a stop that comes before its accept loop has
  // begun; wait (briefly) for it so the stop is not lost.
  for (int i = 0; i < 200 && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http_->stop();
}

Result<> Relay::sweep() {
  auto gone = storage_->sweep(now());
  if (!gone) return fail(gone.error());
  for (const std::string& id : *gone) blobs_.remove(id);
  return {};
}

void Relay::sweeperLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    if (auto r = sweep(); !r) logLine(fmt::format("sweep failed: {}", r.error().message()));
    lock.lock();
    wake_.wait_for(lock, config_.sweepEvery, [this] { return stopping_; });
  }
}

}  // namespace mervanto::relay
