#pragma once
// Everything the relay is started with, after the command line was checked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/log.h"

#include "relay/http/forwarded.h"

#include "relay/blobs/s3_location.h"

namespace mervanto::relay {

// The limits and defaults that /api/info announces and uploads are held to.
struct Limits {
  int64_t maxFileBytes = int64_t{2} << 30;  // 2 GiB
  int64_t maxTtlHours = 168;
  int64_t maxDownloads = 10;
  int64_t defaultTtlHours = 24;
  int64_t defaultDownloads = 1;
};

// How long the short-lived secrets stay good.
struct Lifetimes {
  std::chrono::seconds challenge{300};
  std::chrono::seconds token{std::chrono::hours(24)};
  std::chrono::seconds code{std::chrono::hours(1)};
  int codeAttempts = 5;
};

// What anyone may ask without being signed in: registrations per hour and
// sign-in challenges per minute, for one email and for one client address.
struct ThrottleLimits {
  int64_t registerPerEmail = 5;
  int64_t registerPerAddress = 30;
  int64_t challengePerEmail = 30;
  int64_t challengePerAddress = 300;
};

// What one account may keep stored, and the free space uploads leave alone
// so that sign-in, downloads and the database keep working on a full disk.
struct Quotas {
  int64_t accountBytes = int64_t{20} << 30;  // 20 GiB
  int64_t accountFiles = 1000;
  int64_t reserveBytes = int64_t{1} << 30;  // 1 GiB
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RelayConfig {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8443;
  std::string publicUrl;  // canonical: scheme://host[:port], no trailing slash
  std::filesystem::path dataDir;
  // Where the files' bytes are: in dataDir/files unless an S3 store is set.
  // Its abandonAfter of zero means: the longest an upload may take.
  std::optional<S3Settings> s3;
  // Where the records are: empty for relay.db in dataDir, "sqlite:PATH", or
  // a postgresql:// URL (without its password, which comes from the
  // environment or a pgpass file).
  std::string database;
  std::string databasePassword;
  std::filesystem::path mailDir;  // empty unless mail goes to files
  std::string smtpUrl;            // empty unless mail goes to an SMTP server
  std::string smtpPassword;       // from the environment, never the command line
  std::string mailFrom;
  // Lower-case domains whose addresses may register; empty: any.
  std::vector<std::string> allowEmailDomains;
  std::string tlsCert, tlsKey;
  Limits limits;
  Lifetimes lifetimes;
  ThrottleLimits throttles;
  Quotas quotas;
  int threads = 32;
  // Connections to a PostgreSQL database for requests (one more keeps the
  // relay's locks); SQLite has one.
  int databaseConnections = 32;
  // Open connections at once, in all and from one client address.
  int maxConnections = 4096;
  int maxConnectionsPerAddress = 128;
  // Reverse proxies whose X-Forwarded-For names the client (--trusted-proxy).
  http::TrustedProxies trustedProxies;
  // Every connection opens with a PROXY protocol header (--proxy-protocol).
  bool proxyProtocol = false;
  // Where /metrics is served; empty host: nowhere.
  std::string metricsHost;
  int metricsPort = 0;
  LogFormat logFormat = LogFormat::text;
  std::chrono::seconds sweepEvery{60};
  // The longest a transfer's body may go without moving; tests shorten it.
  std::chrono::milliseconds stallLimit{std::chrono::seconds(60)};
  // The relay's idea of now; tests move it forward to expire things.
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace mervanto::relay
