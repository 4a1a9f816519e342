// How the relay scales out: requests/s for a signed-in /api/me and MB/s for
// uploads and downloads, with one relay on SQLite, one relay on PostgreSQL,
// three relays on one PostgreSQL database and blob folder, and three relays
// on one PostgreSQL database with the files in one S3 bucket of a throwaway
// Ceph (scripts/test-s3), in one run; and, for the rows of three relays, the
// peak memory of one of them while eight 100 MiB uploads go into it at once.
// The load comes from wrk (the same load generator and Lua scripts as
// bench/relay_vs_nginx), one wrk per relay at once with the connections
// spread over them as a load balancer would. A throwaway PostgreSQL is
// started (scripts/test-postgres) unless MERVANTO_BENCH_POSTGRES_URL names
// one. Build in Release before trusting a figure: the relays are the real
// mervanto-relay program. Each setup is one row of kSetups: a new kind of
// store is a new row with its own relay arguments.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "relay/blobs/s3_client.h"
#include "relay/secrets.h"
#include "relay/store/postgres.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace {

using namespace mervanto;
using namespace mervanto::test;
namespace fs = std::filesystem;

constexpr const char* kPublicUrl = "http://localhost:8443";
// Connections for the transfers and for /api/me, over all relays.
constexpr int kTransferConnections = 8;
constexpr int kJsonConnections = 32;
constexpr int kPhaseSeconds = 3;
constexpr size_t kFileBytes = 4 << 20;
constexpr const char* kBoundary = "mervanto-bench-boundary";

// The throwaway server, stopped when the run ends.
struct Postgres {
  std::string url;
  // Stays empty when the server came from the environment, which is how the destructor knows not
  // to stop it.
  fs::path dir;
  ~Postgres() {
    if (!dir.empty()) {
      std::string cmd = fmt::format("{}/scripts/test-postgres stop {}", MERVANTO_SOURCE_DIR, dir.string());
      (void)std::system(cmd.c_str());
    }
  }
};

std::unique_ptr<Postgres> startPostgres() {
  auto pg = std::make_unique<Postgres>();
  // A variable that is set but empty counts as not set.
  if (const char* given = std::getenv("MERVANTO_BENCH_POSTGRES_URL"); given && *given) {
    pg->url = given;
    return pg;
  }
  // Set before the script runs, so that if a later step throws, the destructor still calls stop
  // for this folder.
  pg->dir = fs::temp_directory_path() / ("mervanto-bench-pg." + relay::randomHex(6));
  std::string cmd = fmt::format("{}/scripts/test-postgres start {}", MERVANTO_SOURCE_DIR, pg->dir.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("could not run scripts/test-postgres");
  char buf[512] = {};
  // The script's first output line is the server's URL. It is read before pclose, which closes the
  // pipe and gives the exit status.
  if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
  if (::pclose(p) != 0) throw std::runtime_error("scripts/test-postgres could not start PostgreSQL");
  pg->url = buf;
  while (!pg->url.empty() && pg->url.back() == '\n') pg->url.pop_back();
  return pg;
}

// The throwaway Ceph (scripts/test-s3) for the rows whose files are in an
// S3 bucket, started once and stopped when the run ends.
struct Ceph {
  fs::path dir;
  relay::S3Settings settings;  // endpoint and keys; the bucket is per row
  ~Ceph() {
    std::string cmd = fmt::format("{}/scripts/test-s3 stop {}", MERVANTO_SOURCE_DIR, dir.string());
    (void)std::system(cmd.c_str());
  }
};

std::unique_ptr<Ceph> startCeph() {
  auto ceph = std::make_unique<Ceph>();
  ceph->dir = fs::temp_directory_path() / ("mervanto-bench-s3." + relay::randomHex(6));
  std::string cmd = fmt::format("{}/scripts/test-s3 start {}", MERVANTO_SOURCE_DIR, ceph->dir.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("could not run scripts/test-s3");
  char line[512];
  std::map<std::string, std::string> env;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    auto eq = l.find('=');
    if (eq != std::string::npos) env[l.substr(0, eq)] = l.substr(eq + 1);
  }
  if (::pclose(p) != 0) throw std::runtime_error("scripts/test-s3 could not start Ceph");
  ceph->settings.location.endpoint = env["MERVANTO_TEST_S3_ENDPOINT"];
  ceph->settings.credentials = {env["MERVANTO_TEST_S3_ACCESS_KEY"], env["MERVANTO_TEST_S3_SECRET_KEY"]};
  return ceph;
}

// The relay arguments for a new bucket on the Ceph, its keys in a file in dir.
std::vector<std::string> freshBucket(const Ceph& ceph, const fs::path& dir) {
  relay::S3Settings s = ceph.settings;
  s.location.bucket = "bench-" + relay::randomHex(6);
  relay::S3Client client(s.location, s.credentials, s.timeouts);
  relay::S3Request make{"PUT", "", {}, {}, {}};
  auto r = client.send(make);
  if (!r || r->status != 200) throw std::runtime_error("could not make a bucket on Ceph");
  fs::create_directories(dir);
  fs::path keys = dir / ("s3-keys." + s.location.bucket);
  writeFile(keys, "access_key = " + s.credentials.accessKey + "\nsecret_key = " +
                      s.credentials.secretKey + "\n");
  return {"--blobs", "s3://" + s.location.bucket + "?endpoint=" + s.location.endpoint,
          "--s3-credentials", keys.string()};
}

// A schema of its own in the server, so each setup starts empty.
std::string freshSchema(const std::string& server) {
  auto db = relay::openPostgres(server, "");
  if (!db) throw std::runtime_error(db.error().message());
  std::string schema = "bench_" + relay::randomHex(6);
  std::string create = "CREATE SCHEMA " + schema;
  if (auto r = (*db)->exec(create.c_str()); !r) throw std::runtime_error(r.error().message());
  // The option makes each connection opened with this URL start in the new schema, so relays given
  // the same URL share its tables. %3D is an encoded equals sign; a URL that already has a query
  // gets & instead of a second question mark.
  return server + (server.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         schema;
}

struct Cluster {
  TempDir dir;
  std::vector<std::unique_ptr<RelayProcess>> relays;
  std::string token;
  std::string fingerprint;
  std::string downloadId;  // a stored file every download phase fetches
  fs::path uploadBody;     // the multipart form every upload sends

  Cluster(int n, const std::vector<std::string>& setupArgs, GpgHome& gpg, const GeneratedKey& key) {
    for (int i = 0; i < n; ++i) {
      fs::path own = dir / ("relay" + std::to_string(i));
      fs::create_directories(own);
      std::vector<std::string> args = {"--data", (dir / "shared").string(), "--public-url",
                                       kPublicUrl, "--mail-dir", (dir / "mail").string(),
                                       "--max-downloads", "1000000", "--account-files",
                                       "1000000000", "--account-bytes", "1000000000000000"};
      args.insert(args.end(), setupArgs.begin(), setupArgs.end());
      relays.push_back(std::make_unique<RelayProcess>(own, args));
    }
    fingerprint = key.fingerprint;
    httplib::Client c("127.0.0.1", relays[0]->port());
    c.Post("/api/register", Json{{"email", "bench@example.com"}, {"public_key", key.publicKey}}.dump(),
           "application/json");
    auto ch = parseJson(c.Post("/api/auth/challenge", Json{{"email", "bench@example.com"}}.dump(),
                               "application/json")->body).value();
    std::string id = ch["challenge_id"], nonce = ch["nonce"];
    std::string sig = gpg.detachSign(
        key.fingerprint, fmt::format("mervanto-auth-v1\n{}\n{}\n{}\n", kPublicUrl, id, nonce));
    Json verify = {{"email", "bench@example.com"},
                   {"code", mailedCode(dir / "mail", "bench@example.com")},
                   {"challenge_id", id},
                   {"signature", sig}};
    auto v = parseJson(c.Post("/api/register/verify", verify.dump(), "application/json")->body).value();
    token = v.value("token", "");
    if (token.empty()) throw std::runtime_error("could not sign in: " + v.dump());

    std::string content(kFileBytes, '\0');
    std::mt19937_64 random(1);
    for (char& ch8 : content) ch8 = static_cast<char>(random());
    httplib::MultipartFormDataItems items = {
        {"recipient", "bench@example.com", "", ""},
        {"recipient_fingerprint", fingerprint, "", ""},
        {"ttl_hours", "1", "", ""},
        {"max_downloads", "1000000", "", ""},
        {"file", content, "f.pgp", "application/octet-stream"},
    };
    auto r = c.Post("/api/files", {{"Authorization", "Bearer " + token}}, items);
    if (!r || r->status != 201) throw std::runtime_error("could not store the file to download");
    downloadId = parseJson(r->body).value().value("id", "");

    std::ostringstream form;
    for (auto [name, value] : {std::pair<std::string, std::string>{"recipient", "bench@example.com"},
                               {"recipient_fingerprint", fingerprint},
                               {"ttl_hours", "1"},
                               {"max_downloads", "1"}}) {
      form << "--" << kBoundary << "\r\nContent-Disposition: form-data; name=\"" << name
           << "\"\r\n\r\n" << value << "\r\n";
    }
    form << "--" << kBoundary
         << "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.pgp\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
         << content << "\r\n--" << kBoundary << "--\r\n";
    uploadBody = dir / "upload.body";
    writeFile(uploadBody, form.str());
  }
};

// What one wrk run did, from the line bench/wrk/report.lua prints.
struct WrkResult {
  int64_t requests = 0, bytes = 0;
  double seconds = 0;
};

// Runs one wrk per relay at once, the connections spread over them, and
// adds up what they did. Any failed request or socket error throws: a figure
// with errors in it means nothing.
WrkResult wrkAll(const Cluster& c, int connections, const std::string& path,
                 const std::string& options, const std::string& scriptArgs = "") {
  const std::string wrkDir = std::string(MERVANTO_SOURCE_DIR) + "/bench/wrk";
  ::setenv("MERVANTO_WRK_DIR", wrkDir.c_str(), 1);
  std::vector<FILE*> runs;
  for (size_t i = 0; i < c.relays.size(); ++i) {
    int share = connections / static_cast<int>(c.relays.size()) +
                (static_cast<int>(i) < connections % static_cast<int>(c.relays.size()) ? 1 : 0);
    std::string cmd = fmt::format(
        "wrk -t{} -c{} -d{}s --timeout 60s -H 'Authorization: Bearer {}' {} "
        "http://127.0.0.1:{}{} {}",
        std::min(share, 4), share, kPhaseSeconds, c.token, options, c.relays[i]->port(), path,
        scriptArgs);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("could not run wrk");
    runs.push_back(p);
  }
  WrkResult sum;
  std::string problem;
  for (FILE* p : runs) {
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    auto at = out.find("RESULT ");
    WrkResult r;
    long long bad = -1, other = -1;
    if (status != 0 || at == std::string::npos ||
        std::sscanf(out.c_str() + at, "RESULT %ld %ld %lf %lld %lld", &r.requests, &r.bytes,
                    &r.seconds, &bad, &other) != 5) {
      problem = "wrk failed (is it installed? scripts/deps --bench): " + out;
      continue;
    }
    if (bad != 0 || other != 0 || r.requests == 0) {
      problem = fmt::format("{}: {} requests, {} bad replies, {} socket errors", path, r.requests,
                            bad, other);
    }
    sum.requests += r.requests;
    sum.bytes += r.bytes;
    sum.seconds = std::max(sum.seconds, r.seconds);
  }
  if (!problem.empty()) throw std::runtime_error(problem);
  return sum;
}

struct Figures {
  double meRps, uploadMBs, downloadMBs;
};

Figures measure(const Cluster& c) {
  Figures f{};
  WrkResult me = wrkAll(c, kJsonConnections, "/api/me", "-s \"$MERVANTO_WRK_DIR/report.lua\"");
  f.meRps = static_cast<double>(me.requests) / me.seconds;
  WrkResult up = wrkAll(
      c, kTransferConnections, "",
      fmt::format("-H 'Content-Type: multipart/form-data; boundary={}' "
                  "-s \"$MERVANTO_WRK_DIR/upload.lua\"",
                  kBoundary),
      fmt::format("-- POST '{}' /api/files", c.uploadBody.string()));
  f.uploadMBs = static_cast<double>(up.requests) *
                static_cast<double>(fs::file_size(c.uploadBody)) / up.seconds / 1e6;
  WrkResult down = wrkAll(c, kTransferConnections, "/api/files/" + c.downloadId + "/download",
                          "-s \"$MERVANTO_WRK_DIR/report.lua\"");
  f.downloadMBs = static_cast<double>(down.bytes) / down.seconds / 1e6;
  return f;
}

// The peak resident memory of one relay while kRssUploads uploads of
// kRssFileBytes each go into it at once: sampled from /proc while they run.
constexpr int kRssUploads = 8;
constexpr int64_t kRssFileBytes = int64_t{100} << 20;

int64_t residentBytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// One upload by hand, its file made as it is sent, so that this process
// holds no 100 MiB body; true on 201.
bool uploadLarge(int port, const Cluster& c) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), false;
  std::string head;
  for (auto [name, value] : {std::pair<std::string, std::string>{"recipient", "bench@example.com"},
                             {"recipient_fingerprint", c.fingerprint},
                             {"ttl_hours", "1"},
                             {"max_downloads", "1"}}) {
    head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                        kBoundary, name, value);
  }
  head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n",
                      kBoundary);
  std::string tail = fmt::format("\r\n--{}--\r\n", kBoundary);
  std::string request = fmt::format(
      "POST /api/files HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n{}",
      c.token, kBoundary, head.size() + static_cast<size_t>(kRssFileBytes) + tail.size(), head);
  auto sendAll = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  };
  bool ok = sendAll(request.data(), request.size());
  std::string piece(1 << 20, '\0');
  std::mt19937_64 random(static_cast<uint64_t>(port));
  for (int64_t sent = 0; ok && sent < kRssFileBytes; sent += static_cast<int64_t>(piece.size())) {
    for (char& ch : piece) ch = static_cast<char>(random());
    ok = sendAll(piece.data(), piece.size());
  }
  ok = ok && sendAll(tail.data(), tail.size());
  char reply[16] = {};
  ok = ok && ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL) > 12 &&
       std::string(reply).rfind("HTTP/1.1 201", 0) == 0;
  ::close(fd);
  return ok;
}

double peakRssMiB(const Cluster& c) {
  const RelayProcess& relay = *c.relays[0];
  std::atomic<bool> done{false};
  int64_t peak = residentBytes(relay.pid());
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, residentBytes(relay.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < kRssUploads; ++i) {
    uploads.emplace_back([&] {
      if (!uploadLarge(relay.port(), c)) ++failed;
    });
  }
  for (auto& t : uploads) t.join();
  done = true;
  sampler.join();
  if (failed > 0) throw std::runtime_error("an upload of the memory phase failed");
  return static_cast<double>(peak) / (1 << 20);
}

struct Setup {
  const char* name;
  int relays;
  bool postgres;
  std::vector<std::string> relayArgs;  // besides --database, for every relay of the row
  bool s3 = false;  // the files in a new bucket on the throwaway Ceph
};

const std::vector<Setup> kSetups = {
    {"1 relay, SQLite", 1, false, {}},
    {"1 relay, PostgreSQL", 1, true, {}},
    {"3 relays, one PostgreSQL", 3, true, {}},
    {"3 relays, PostgreSQL, Ceph", 3, true, {}, true},
};

}  // namespace

int main() {
  try {
    GpgHome gpg;
    GeneratedKey key = gpg.generate("Bench <bench@example.com>");
    auto pg = startPostgres();
    std::printf("wrk: %d connections for /api/me, %d for transfers of %zu MiB; %d s a phase\n",
                kJsonConnections, kTransferConnections, kFileBytes >> 20, kPhaseSeconds);
    std::unique_ptr<Ceph> ceph;
    TempDir keys;
    std::printf("%-28s %14s %14s %16s %18s\n", "setup", "/api/me req/s", "upload MB/s",
                "download MB/s", "peak RSS MiB (*)");
    for (const Setup& s : kSetups) {
      std::vector<std::string> args = s.relayArgs;
      if (s.postgres) {
        args.push_back("--database");
        args.push_back(freshSchema(pg->url));
      }
      if (s.s3) {
        if (!ceph) ceph = startCeph();
        for (std::string& a : freshBucket(*ceph, keys.path())) args.push_back(std::move(a));
      }
      Cluster c(s.relays, args, gpg, key);
      Figures f = measure(c);
      // Memory is worth measuring where the blobs go two ways: a folder and a bucket.
      std::string rss = s.relays > 1 ? fmt::format("{:.1f}", peakRssMiB(c)) : "";
      std::printf("%-28s %14.0f %14.1f %16.1f %18s\n", s.name, f.meRps, f.uploadMBs,
                  f.downloadMBs, rss.c_str());
      std::fflush(stdout);
    }
    std::printf("(*) of one relay while %d uploads of %lld MiB go into it at once\n", kRssUploads,
                static_cast<long long>(kRssFileBytes >> 20));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_scale: %s\n", e.what());
    return 1;
  }
  return 0;
}
