#pragma once
// The running relay: its storage, blob folder, mailer and HTTP server, the
// sweeper thread that removes what has expired, and the metrics. Used by
// main and, in process, by the tests. Several relays over one PostgreSQL
// database and one blob folder serve as one.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "relay/api/throttle.h"
#include "relay/blobs/blob_store.h"
#include "relay/config.h"
#include "relay/download_ends.h"
#include "relay/mail/mailer.h"
#include "relay/mail_watch.h"
#include "relay/metrics.h"
#include "relay/store/sqlite.h"
#include "relay/store/storage.h"

namespace mervanto::relay::http {
class Server;
}

namespace mervanto::relay {

// Where the records and the file bodies are, as every relay and the
// administration verbs open them.
Result<std::unique_ptr<Database>> openDatabase(const RelayConfig& c,
                                               SqliteUse use = SqliteUse::relay);
// The relay's connections: one to SQLite, a pool to PostgreSQL.
Result<ConnectionPool> openConnections(const RelayConfig& c);
Result<std::unique_ptr<BlobStore>> openBlobStore(const RelayConfig& c);

class Relay {
 public:
  // How often the relay tells the others on its database that it runs.
  static constexpr std::chrono::seconds kHeartbeatEvery{10};

  // Opens the data folder (creating it), cleans up after an earlier crash
  // and binds the listening socket; nothing is served until run().
  static Result<std::unique_ptr<Relay>> open(RelayConfig config);
  // The same relay without a socket: answer() drives its endpoints in
  // process, as the fuzz target does. run() is refused; everything else works.
  static Result<std::unique_ptr<Relay>> openUnserved(RelayConfig config);
  ~Relay();

  int port() const { return port_; }
  // Where /metrics is served; 0 when it is not.
  int metricsPort() const { return metricsPort_; }
  const RelayConfig& config() const { return config_; }
  // What the relay logs when it starts: its version, the socket and its
  // protocol, the URL clients use, where records, files and mail go, and
  // where metrics are served. Never a password.
  std::string startupLine() const;

  // Serves until stop(); starts the sweeper beside it.
  Result<> run();
  // Safe from any thread and from a signal-watching thread.
  void stop();
  // Loads the TLS certificate and key again (SIGHUP) and logs the outcome:
  // new connections get the new ones, open ones keep theirs, and files
  // that can't be used leave the ones in use in place.
  void reloadTls();

  // One sweep now: removes expired files with their blobs, and expired
  // challenges, sessions and codes. Skipped while another relay sweeps.
  Result<> sweep();
  // A check that /healthz runs, under a short cause class ("database",
  // "blobs", "mail") that is all an anonymous caller is told; the check's
  // own message goes to the log only, since it may name a host, a path or a
  // user. The database and the blob store are registered when the relay
  // opens; a layer added later (mail, say) registers its own.
  using HealthCheck = std::function<Result<>()>;
  void addHealthCheck(std::string cause, HealthCheck check);
  // Runs the checks in the order they were added; the first that fails
  // gives the error, whose message is its cause class.
  Result<> health();
  // The metrics page.
  std::string renderMetrics();

  int64_t now() const;
  // The most a download of this many bytes may take, in whole seconds: the
  // edge cuts a slower one.
  int64_t longestDownload(int64_t bytes) const;
  Storage& storage() { return *storage_; }
  BlobStore& blobs() { return *blobs_; }
  DownloadEnds& downloadEnds() { return *ends_; }
  Mailer& mailer() { return *mailer_; }
  Throttles& throttles() { return throttles_; }
  Metrics& metrics() { return metrics_; }

 private:
  Relay(RelayConfig config, std::unique_ptr<Storage> storage, std::unique_ptr<BlobStore> blobs,
        std::unique_ptr<Mailer> mailer);
  void sweeperLoop();
  // Ends the downloads whose end could not be recorded earlier.
  void retryFinishes();
  // Removes blobs that uploads cut off by a stopped relay left behind.
  void removeOrphans();

  RelayConfig config_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<BlobStore> blobs_;
  // Outlives the servers, whose connections hand it their downloads' ends.
  std::unique_ptr<DownloadEnds> ends_;
  std::unique_ptr<WatchedMailer> mailer_;
  Throttles throttles_;
  Metrics metrics_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Server> metricsHttp_;
  std::thread metricsThread_;
  int port_ = 0;
  int metricsPort_ = 0;

  std::mutex healthMu_;
  std::vector<std::pair<std::string, HealthCheck>> healthChecks_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread sweeper_;
};

}  // namespace mervanto::relay
