// How the relay scales out: requests/s for a signed-in /api/me and MB/s for
// uploads and downloads, with one relay on SQLite, one relay on PostgreSQL
// and three relays on one PostgreSQL database and blob folder, in one run.
// The clients spread their requests over the relays as a load balancer
// would. A throwaway PostgreSQL is started (scripts/test-postgres) unless
// MERVANTO_BENCH_POSTGRES_URL names one. Build in Release before trusting a
// figure: the relays are the real mervanto-relay program.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "relay/secrets.h"
#include "relay/store/postgres.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace {

using namespace mervanto;
using namespace mervanto::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures three relay setups in turn and prints one table row for each. For every setup main
// builds a Cluster, which starts the relays and signs one account in through the first of them,
// and hands it to measure. That runs three timed phases through perSecond, with each client thread
// tied to one relay. The order of the phases matters, as downloads use the ids that the uploads
// collected. Failures travel as exceptions up to main, which ends the run with status 1.
constexpr const char* kPublicUrl = "http://localhost:8443";
constexpr int kClients = 8;
constexpr auto kPhase = std::chrono::seconds(3);
constexpr size_t kFileBytes = 4 << 20;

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
  // Declared before the relays so that it is destroyed after them, since their data and mail lie
  // inside it.
  TempDir dir;
  std::vector<std::unique_ptr<RelayProcess>> relays;
  std::string token;
  std::string fingerprint;

  Cluster(int n, const std::string& database, GpgHome& gpg, const GeneratedKey& key) {
    for (int i = 0; i < n; ++i) {
      // Each relay has a folder of its own, while the data and mail folders in the arguments are
      // common to all of them.
      fs::path own = dir / ("relay" + std::to_string(i));
      fs::create_directories(own);
      std::vector<std::string> args = {"--data", (dir / "shared").string(), "--public-url",
                                       kPublicUrl, "--mail-dir", (dir / "mail").string(),
                                       "--max-downloads", "10", "--threads", "32"};
      if (!database.empty()) {
        args.push_back("--database");
        args.push_back(database);
      }
      relays.push_back(std::make_unique<RelayProcess>(own, args));
    }
    fingerprint = key.fingerprint;
    // Only the first relay sees the sign-up; the others must accept the same token because they
    // share its database.
    httplib::Client c("127.0.0.1", relays[0]->port());
    c.Post("/api/register", Json{{"email", "bench@example.com"}, {"public_key", key.publicKey}}.dump(),
           "application/json");
    auto ch = parseJson(c.Post("/api/auth/challenge", Json{{"email", "bench@example.com"}}.dump(),
                               "application/json")->body).value();
    std::string id = ch["challenge_id"], nonce = ch["nonce"];
    // The public URL is signed rather than a relay's own port, so the text is the same whichever
    // relay checks it.
    std::string sig = gpg.detachSign(
        key.fingerprint, fmt::format("mervanto-auth-v1\n{}\n{}\n{}\n", kPublicUrl, id, nonce));
    Json verify = {{"email", "bench@example.com"},
                   {"code", mailedCode(dir / "mail", "bench@example.com")},
                   {"challenge_id", id},
                   {"signature", sig}};
    auto v = parseJson(c.Post("/api/register/verify", verify.dump(), "application/json")->body).value();
    token = v.value("token", "");
    if (token.empty()) throw std::runtime_error("could not sign in: " + v.dump());
  }

  // With three relays, clients 0, 3 and 6 use the first, 1, 4 and 7 the second, and 2 and 5 the
  // third.
  int port(int client) const { return relays[static_cast<size_t>(client) % relays.size()]->port(); }
};

httplib::Headers auth(const Cluster& c) { return {{"Authorization", "Bearer " + c.token}}; }

// Runs work on kClients threads for one phase; gives the units done per second.
template <class Work>
double perSecond(Work work) {
  // work(i) returns the units it finished, 0 for none, or a negative number for failure. One
  // failure makes the other threads stop at their next check of the flag.
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  auto end = Clock::now() + kPhase;
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      while (Clock::now() < end && !failed) {
        int64_t n = work(i);
        if (n < 0) failed = true;
        done += std::max<int64_t>(n, 0);
      }
    });
  }
  // All threads are joined before anything is thrown, as destroying a running std::thread would
  // end the program.
  for (auto& t : clients) t.join();
  if (failed) throw std::runtime_error("a request failed");
  // Divides by the time really taken, since requests begun before the deadline finish after it:
  // 12000 units in 3.2 s give 3750, not 4000.
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double meRps, uploadMBs, downloadMBs;
};

Figures measure(Cluster& c) {
  Figures f{};
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    // One client for each thread, kept for all three phases, so no connection is shared and a
    // thread stays with its relay.
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", c.port(i)));
    clients.back()->set_keep_alive(true);
    clients.back()->set_read_timeout(60);
    clients.back()->set_write_timeout(60);
  }
  f.meRps = perSecond([&](int i) -> int64_t {
    auto r = clients[static_cast<size_t>(i)]->Get("/api/me", auth(c));
    return r && r->status == 200 ? 1 : -1;
  });
  const std::string content(kFileBytes, 'b');
  std::mutex mu;
  std::vector<std::string> ids;
  auto upload = [&](int i) -> int64_t {
    httplib::MultipartFormDataItems items = {
        {"recipient", "bench@example.com", "", ""},
        {"recipient_fingerprint", c.fingerprint, "", ""},
        {"ttl_hours", "1", "", ""},
        {"max_downloads", "10", "", ""},
        {"file", content, "f.pgp", "application/octet-stream"},
    };
    auto r = clients[static_cast<size_t>(i)]->Post("/api/files", auth(c), items);
    if (!r || r->status != 201) return -1;
    // Taken only once the reply is in, so uploads still run side by side. The downloads read ids
    // without the lock, because the upload threads have been joined by then.
    std::lock_guard lock(mu);
    ids.push_back(parseJson(r->body).value().value("id", ""));
    return static_cast<int64_t>(kFileBytes);
  };
  // Bytes become decimal megabytes: 100 files of 4 MiB in 4 s are 104.9 MB/s.
  f.uploadMBs = perSecond(upload) / 1e6;
  // Each file may be fetched ten times: the clients take turns over them.
  std::atomic<size_t> next{0};
  f.downloadMBs = perSecond([&](int i) -> int64_t {
                    // Every fetch draws a unique number, and ten numbers in a row map to one file:
                    // 0 to 9 to the first, 37 to the fourth. The ten must match max_downloads in
                    // the upload.
                    size_t k = next++;
                    // Running out is not a failure: it adds no units while the phase runs to its
                    // end, so the rate drops and the note below is printed.
                    if (k / 10 >= ids.size()) return 0;
                    auto r = clients[static_cast<size_t>(i)]->Get(
                        "/api/files/" + ids[k / 10] + "/download", auth(c));
                    return r && r->status == 200 ? static_cast<int64_t>(r->body.size()) : -1;
                  }) /
                  1e6;
  if (next / 10 >= ids.size()) std::fprintf(stderr, "note: the downloads ran out of files\n");
  return f;
}

}  // namespace

int main() {
  try {
    GpgHome gpg;
    GeneratedKey key = gpg.generate("Bench <bench@example.com>");
    auto pg = startPostgres();
    struct Setup {
      const char* name;
      int relays;
      bool postgres;
    };
    std::printf("%d clients, %lld s a phase, %zu MiB files\n", kClients,
                static_cast<long long>(kPhase.count()), kFileBytes >> 20);
    std::printf("%-28s %14s %14s %16s\n", "setup", "/api/me req/s", "upload MB/s", "download MB/s");
    for (Setup s : {Setup{"1 relay, SQLite", 1, false}, Setup{"1 relay, PostgreSQL", 1, true},
                    Setup{"3 relays, one PostgreSQL", 3, true}}) {
      // Built anew in each round and destroyed at its end, so one setup's relays are gone before
      // the next starts, and before pg stops the server.
      Cluster c(s.relays, s.postgres ? freshSchema(pg->url) : "", gpg, key);
      Figures f = measure(c);
      std::printf("%-28s %14.0f %14.1f %16.1f\n", s.name, f.meRps, f.uploadMBs, f.downloadMBs);
      // Shows each row as soon as it is measured, even when output goes to a pipe.
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_scale: %s\n", e.what());
    return 1;
  }
  return 0;
}
