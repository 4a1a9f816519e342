// Load figures for mervanto-relay, run as the real program on loopback:
// requests per second for /api/info and a signed-in /api/me, MB/s for
// uploads and downloads of growing files, and the relay's peak resident
// memory after each size (which must not grow with the file).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"

namespace {

using namespace mervanto;
using namespace mervanto::test;

// Starts one relay for the whole run, signs one account up on it, and times HTTP calls made with
// that account's token. The first benchmark that needs the relay triggers the start through
// setup(), and later ones share the same process, token and stored files. Downloads first store a
// file through the upload helper, then fetch it over and over. The memory counter reads a
// high-water mark of that shared process, so a figure also covers whatever ran before it.
struct Setup {
  TempDir dir;
  GpgHome gpg;
  GeneratedKey key;
  std::unique_ptr<RelayProcess> relay;
  std::string token;
  std::string downloadId;
  int64_t downloadSize = 0;
};

Setup& setup() {
  // A static local is initialised once even when the four-thread runs call in together: one thread
  // does the sign-up while the others wait.
  static Setup* s = [] {
    auto* s = new Setup;
    s->key = s->gpg.generate("Bench <bench@example.com>");
    // The download limit is high because one stored file serves all iterations of a download run.
    // The size limit is 2147483648 bytes, which would overflow a plain int, hence the 64-bit
    // literal.
    s->relay = std::make_unique<RelayProcess>(
        s->dir.path(), std::vector<std::string>{"--max-downloads", "100000", "--max-file-bytes",
                                                std::to_string(int64_t{2} << 30)});
    httplib::Client c("127.0.0.1", s->relay->port());
    Json reg = {{"email", "bench@example.com"}, {"public_key", s->key.publicKey}};
    c.Post("/api/register", reg.dump(), "application/json");
    auto ch = parseJson(c.Post("/api/auth/challenge", Json{{"email", "bench@example.com"}}.dump(),
                               "application/json")
                            ->body)
                  .value();
    std::string id = ch["challenge_id"], nonce = ch["nonce"];
    // The signed text ties the answer to this relay's URL and this one challenge; the order of the
    // fields and the newline after each are part of what is signed.
    std::string sig = s->gpg.detachSign(
        s->key.fingerprint, "mervanto-auth-v1\n" + s->relay->url() + "\n" + id + "\n" + nonce + "\n");
    Json verify = {{"email", "bench@example.com"},
                   {"code", s->relay->codeFor("bench@example.com")},
                   {"challenge_id", id},
                   {"signature", sig}};
    auto v = parseJson(c.Post("/api/register/verify", verify.dump(), "application/json")->body)
                 .value();
    s->token = v["token"];
    return s;
  }();
  return *s;
}

double peakRssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line must begin with the label, six characters long, which substr drops; stod skips the
    // blanks and stops before the unit. The value is in kB, so 20480 gives 20 MiB. Without such a
    // line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

httplib::Headers auth() { return {{"Authorization", "Bearer " + setup().token}}; }

void requests(benchmark::State& state, const char* path, bool signedIn) {
  // Called before the timed loop, so starting the relay and signing up never count as request
  // time.
  Setup& s = setup();
  httplib::Client c("127.0.0.1", s.relay->port());
  // Reusing one connection keeps TCP connection set-up out of each request's cost.
  c.set_keep_alive(true);
  for (auto _ : state) {
    auto r = signedIn ? c.Get(path, auth()) : c.Get(path);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Info(benchmark::State& state) { requests(state, "/api/info", false); }
void BM_Me(benchmark::State& state) { requests(state, "/api/me", true); }
// Wall-clock time is needed because the work is done in the relay's process, which this thread's
// CPU time does not show.
BENCHMARK(BM_Info)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Me)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);

// One upload of size bytes, streamed from a fixed 1 MiB buffer.
std::string uploadOnce(int64_t size) {
  Setup& s = setup();
  static const std::string chunk(1 << 20, 'x');
  const std::string boundary = "benchboundary";
  std::string head;
  for (auto [name, value] : {std::pair<std::string, std::string>{"recipient", "bench@example.com"},
                             {"recipient_fingerprint", s.key.fingerprint},
                             {"ttl_hours", "1"},
                             {"max_downloads", "100000"}}) {
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  head += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"payload.pgp\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  // This becomes the request's content length, so it must equal exactly what the provider below
  // writes.
  size_t total = head.size() + static_cast<size_t>(size) + tail.size();
  httplib::Client c("127.0.0.1", s.relay->port());
  c.set_write_timeout(120);
  c.set_read_timeout(120);
  // The provider is called again with a growing offset until total bytes are out, and works out
  // from the offset alone which part comes next. For 16 MiB it sends the head, then 16 chunks,
  // then reaches inFile == size and sends the tail from 0.
  auto r = c.Post(
      "/api/files", auth(), total,
      [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        size_t inFile = offset - head.size();
        if (inFile < static_cast<size_t>(size)) {
          size_t n = std::min(chunk.size(), static_cast<size_t>(size) - inFile);
          return sink.write(chunk.data(), n);
        }
        size_t inTail = inFile - static_cast<size_t>(size);
        return sink.write(tail.data() + inTail, tail.size() - inTail);
      },
      "multipart/form-data; boundary=" + boundary);
  if (!r || r->status != 201) return {};
  return parseJson(r->body).value()["id"];
}

void BM_Upload(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (uploadOnce(state.range(0)).empty()) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["relay_peak_rss_MiB"] = peakRssMiB(s.relay->pid());
}

void BM_Download(benchmark::State& state) {
  Setup& s = setup();
  std::string id = uploadOnce(state.range(0));
  httplib::Client c("127.0.0.1", s.relay->port());
  c.set_read_timeout(120);
  for (auto _ : state) {
    int64_t got = 0;
    // The receiver only counts the bytes and drops them, so the client never holds the file; the
    // count is then checked against the uploaded size.
    auto r = c.Get(("/api/files/" + id + "/download").c_str(), auth(),
                   [&](const char*, size_t n) {
                     got += static_cast<int64_t>(n);
                     return true;
                   });
    if (!r || r->status != 200 || got != state.range(0)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["relay_peak_rss_MiB"] = peakRssMiB(s.relay->pid());
}

// Sizes go upwards because the peak never falls: after a large file, a smaller one could not show
// its own figure.
BENCHMARK(BM_Upload)->Arg(1 << 20)->Arg(16 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download)->Arg(1 << 20)->Arg(16 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
