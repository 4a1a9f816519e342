// The relay under a hostile crowd, on loopback only and bounded in time.
// First 1,000 keep-alive connections that each make one request (a GET, a
// JSON body, a chunked JSON body) and then sit idle: the relay's memory with
// them (goal: under 64 MiB). Then, beside them, 200 connections that send
// their request head one byte a second, 64 chunked bodies dripping five
// bytes a second (more than the relay has workers), endless chunk
// extensions and trailers, a gzip-coded request with a second request
// hidden in its body, refused clients that dribble bytes to keep their
// connection, and one attempt at a 100 MB header (each attack starting over
// when the relay ends it), while a normal client signs in, uploads,
// downloads and asks for /api/info. Prints the normal client's p50/p99 per
// operation (goal for /api/info: p99 under 100 ms), what became of each
// attack, and the relay's peak resident memory. Then requests per second
// for /api/info and a signed-in /api/me at 1, 32 and 256 keep-alive clients.
//
// Usage: bench_relay_abuse [--throughput-only]
// MERVANTO_RELAY_PROGRAM=path measures another build (an older relay that
// lacks the newer options: use --throughput-only). A relay whose read buffer
// has no limit takes an endless chunk line into memory until it dies: cap
// its address space (a wrapper script with ulimit -v) before measuring one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abuse_crowd.h"
#include "core/json.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"

namespace {

using namespace mervanto;
using namespace mervanto::test;
using mervanto::bench::Attack;
using mervanto::bench::Clock;
using mervanto::bench::connectFrom;
using mervanto::bench::Crowd;

// A figure from /proc/PID/status in MiB: VmRSS now, VmHWM the peak.
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return static_cast<double>(std::stoll(line.substr(field.size() + 1))) / 1024.0;
    }
  }
  return -1;
}

// Failed requests keep their time in ms too, so ms.size() is the number of attempts and failures
// is a part of it.
struct Latencies {
  std::vector<double> ms;
  int failures = 0;
  void add(Clock::time_point start, bool ok) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) ++failures;
  }
  // Sorts in place, then picks index p * n rounded down. With 60 samples p50 is ms[30], and p99 is
  // 59.4, so ms[59], the slowest. The min keeps p = 1 inside the vector.
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Fetches a challenge and returns gpg's detached signature over it, with the challenge's id in
// `id`. An empty string means the challenge was refused or the request failed; `id` is then
// unchanged.
std::string signedChallenge(GpgHome& gpg, const GeneratedKey& key, httplib::Client& c,
                            const std::string& url, std::string& id) {
  auto r = c.Post("/api/auth/challenge", Json{{"email", "bench@example.com"}}.dump(),
                  "application/json");
  if (!r || r->status != 200) return "";
  Json ch = parseJson(r->body).value();
  id = ch["challenge_id"];
  std::string nonce = ch["nonce"];
  return gpg.detachSign(key.fingerprint, "mervanto-auth-v1\n" + url + "\n" + id + "\n" + nonce + "\n");
}

// Registers the address, then proves both the mailed code and the key in one verify request, whose
// reply carries the session token. Returns an empty string if verify does not answer 200.
std::string registerAndSignIn(RelayProcess& relay, GpgHome& gpg, const GeneratedKey& key) {
  httplib::Client c("127.0.0.1", relay.port());
  c.Post("/api/register",
         Json{{"email", "bench@example.com"}, {"public_key", key.publicKey}}.dump(),
         "application/json");
  std::string id;
  std::string sig = signedChallenge(gpg, key, c, relay.url(), id);
  auto v = c.Post("/api/register/verify",
                  Json{{"email", "bench@example.com"},
                       {"code", relay.codeFor("bench@example.com")},
                       {"challenge_id", id},
                       {"signature", sig}}
                      .dump(),
                  "application/json");
  if (!v || v->status != 200) return "";
  return parseJson(v->body).value()["token"];
}

// Each thread sends its next request only after the last one ended, so at most `clients` requests
// are in flight.
void throughput(RelayProcess& relay, const std::string& token) {
  for (const char* path : {"/api/info", "/api/me"}) {
    for (int clients : {1, 32, 256}) {
      std::atomic<int64_t> ok{0}, failed{0};
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
          // One client per thread, so the connections are not shared. The read timeout below also
          // limits how long the join has to wait on a silent relay.
          httplib::Client c("127.0.0.1", relay.port());
          c.set_keep_alive(true);
          c.set_tcp_nodelay(true);
          c.set_read_timeout(5, 0);
          httplib::Headers h = {{"Authorization", "Bearer " + token}};
          while (!stop) {
            auto r = c.Get(path, h);
            if (r && r->status == 200) {
              ++ok;
            } else {
              // Counts from the first request on, warm-up included, while the rate uses only 200
              // replies inside the timed window.
              ++failed;
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // warm up
      int64_t start = ok;
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      int64_t done = ok - start;
      // Divides by the time measured, as a sleep can overrun: 30,000 replies in 3.01 s are 9,967
      // req/s.
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      for (auto& t : threads) t.join();
      std::printf("%-10s %3d keep-alive clients: %8.0f req/s  (%lld failed)\n", path, clients,
                  static_cast<double>(done) / secs, static_cast<long long>(failed.load()));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool throughputOnly = argc > 1 && std::string(argv[1]) == "--throughput-only";
  TempDir dir;
  GpgHome gpg;
  GeneratedKey key = gpg.generate("Bench <bench@example.com>");
  std::vector<std::string> args = {"--max-downloads", "100000"};
  if (!throughputOnly) {
    // The bench signs in over and over from one address; the crowd comes
    // from other addresses, each under the per-address cap.
    args.insert(args.end(), {"--challenge-limit", "100000", "--challenge-address-limit", "100000",
                             "--max-connections-per-address", "512"});
  }
  RelayProcess relay(dir.path(), args);
  std::string token = registerAndSignIn(relay, gpg, key);
  if (token.empty()) {
    std::fprintf(stderr, "could not sign in: %s\n", relay.log().c_str());
    return 1;
  }

  if (!throughputOnly) {
    Crowd crowd(relay.port());
    crowd.add(Attack::idle, 1000, 1, 100);
    std::atomic<bool> startAttacks{false}, stopCrowd{false};
    std::thread crowdThread([&] { crowd.run(startAttacks, stopCrowd); });
    auto waitStart = Clock::now();
    while (crowd.idleAnswered < 1000 && Clock::now() - waitStart < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let what they used be freed
    std::printf("1000 keep-alive connections idle after one request each (%d answered):\n",
                crowd.idleAnswered.load());
    std::printf("  relay RSS %.1f MiB, peak so far %.1f MiB  (goal: under 64 MiB)\n",
                statusMiB(relay.pid(), "VmRSS"), statusMiB(relay.pid(), "VmHWM"));
    std::fflush(stdout);
    startAttacks = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // One attempt at a 100 MB header, beside the crowd.
    std::atomic<int64_t> headerBytesTaken{0};
    std::thread bigHeader([&] {
      int fd = connectFrom("127.0.2.1", relay.port());
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 2000);
      std::string start = "GET /api/info HTTP/1.1\r\nHost: relay\r\nX-Huge: ";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      std::string block(64 * 1024, 'h');
      int64_t total = 0;
      auto t0 = Clock::now();
      while (total < (int64_t{100} << 20) && Clock::now() - t0 < std::chrono::seconds(20)) {
        ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
          total += n;
        } else if (errno == EAGAIN) {
          pollfd q{fd, POLLOUT, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
        } else {
          break;
        }
      }
      headerBytesTaken = total;
      ::close(fd);
    });

    httplib::Client c("127.0.0.1", relay.port());
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    Latencies info, signIn, up, down;
    const std::string payload(64 * 1024, 'x');
    // Long enough for every attack to go round (a dripping body is cut
    // after some 40 s), at the pace of a busy person rather than a loop.
    auto t0 = Clock::now();
    for (int i = 0; Clock::now() - t0 < std::chrono::seconds(45); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int k = 0; k < 10; ++k) {
        auto s = Clock::now();
        auto r = c.Get("/api/info");
        info.add(s, r && r->status == 200);
      }
      // Sign-in: the two requests, not gpg's signing in between.
      auto s1 = Clock::now();
      auto ch = c.Post("/api/auth/challenge", Json{{"email", "bench@example.com"}}.dump(),
                       "application/json");
      auto challengeTime = Clock::now() - s1;
      bool signedOk = false;
      if (ch && ch->status == 200) {
        Json j = parseJson(ch->body).value();
        std::string id = j["challenge_id"], nonce = j["nonce"];
        std::string sig = gpg.detachSign(
            key.fingerprint, "mervanto-auth-v1\n" + relay.url() + "\n" + id + "\n" + nonce + "\n");
        auto s2 = Clock::now();
        auto tok = c.Post("/api/auth/token", Json{{"challenge_id", id}, {"signature", sig}}.dump(),
                          "application/json");
        signedOk = tok && tok->status == 200;
        signIn.add(s2 - challengeTime, signedOk);
      } else {
        signIn.add(s1, false);
      }
      auto s3 = Clock::now();
      httplib::MultipartFormDataItems form = {
          {"recipient", "bench@example.com", "", ""},
          {"recipient_fingerprint", key.fingerprint, "", ""},
          {"ttl_hours", "1", "", ""},
          {"max_downloads", "1", "", ""},
          {"file", payload, "payload.pgp", "application/octet-stream"}};
      auto u = c.Post("/api/files", auth, form);
      up.add(s3, u && u->status == 201);
      if (u && u->status == 201) {
        std::string fid = parseJson(u->body).value()["id"];
        auto s4 = Clock::now();
        auto d = c.Get(("/api/files/" + fid + "/download").c_str(), auth);
        down.add(s4, d && d->status == 200 && d->body.size() == payload.size());
      }
    }
    bigHeader.join();
    stopCrowd = true;
    crowdThread.join();

    std::printf("under that crowd, 200 slow heads, 64 dripping chunked bodies, endless chunk "
                "lines and trailers, a smuggler, 10 dribblers and a 100 MB header:\n");
    std::printf("  /api/info   p50 %7.1f ms  p99 %7.1f ms  (%zu, %d failed; goal: p99 under "
                "100 ms)\n",
                info.pct(0.5), info.pct(0.99), info.ms.size(), info.failures);
    std::printf("  sign-in     p50 %7.1f ms  p99 %7.1f ms  (%zu, %d failed)\n",
                signIn.pct(0.5), signIn.pct(0.99), signIn.ms.size(), signIn.failures);
    std::printf("  upload 64K  p50 %7.1f ms  p99 %7.1f ms  (%zu, %d failed)\n", up.pct(0.5),
                up.pct(0.99), up.ms.size(), up.failures);
    std::printf("  download    p50 %7.1f ms  p99 %7.1f ms  (%zu, %d failed)\n", down.pct(0.5),
                down.pct(0.99), down.ms.size(), down.failures);
    std::printf("  crowd reconnects (connections the relay ended): %lld\n",
                static_cast<long long>(crowd.reconnects));
    std::printf("  endless chunk lines and trailers refused with 431: %lld (at most %.1f MiB "
                "sent, socket buffers included)\n",
                static_cast<long long>(crowd.refusedLines),
                static_cast<double>(crowd.largestFlood) / (1 << 20));
    std::printf("  requests hidden in a gzip-coded body that were answered: %lld\n",
                static_cast<long long>(crowd.smuggledAnswers));
    std::printf("  refused dribblers let go: %lld, the longest after %.1f s\n",
                static_cast<long long>(crowd.dribblesEnded), crowd.longestDribbleHold);
    std::printf("  100 MB header attempt: %lld bytes sent before the relay ended it\n",
                static_cast<long long>(headerBytesTaken.load()));
    std::printf("  relay peak RSS: %.1f MiB\n", statusMiB(relay.pid(), "VmHWM"));
    std::fflush(stdout);
  }

  throughput(relay, token);
  std::printf("relay peak RSS after throughput: %.1f MiB\n", statusMiB(relay.pid(), "VmHWM"));
  return 0;
}
