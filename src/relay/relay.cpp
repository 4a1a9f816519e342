#include "relay/relay.h"

#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "relay/http/server.h"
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

  http::Listen listen{c.listenHost, c.listenPort, c.tlsCert, c.tlsKey};
  http::ServerLimits limits;
  limits.workers = c.threads;
  limits.maxConnections = c.maxConnections;
  limits.maxPerAddress = c.maxConnectionsPerAddress;
  Relay* r = relay.get();
  auto server = http::Server::open(listen, limits, [r](http::Request& req) {
    return answer(*r, req);
  });
  if (!server) return fail(server.error());
  relay->http_ = std::move(*server);
  relay->port_ = relay->http_->port();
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
  http_->run();
  return {};
}

void Relay::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (http_) http_->stop();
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
