// Upload and download of one large file over loopback, by the client and, for
// comparison, by the curl program against the same server. The server runs
// in a child process so that the peak resident memory reported is the
// client's alone. The file is 1 GiB unless MERVANTO_BENCH_BYTES says otherwise.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/client.h"
#include "support/temp_dir.h"

namespace {

using mervanto::Result;

int64_t fileBytes() {
  const char* v = std::getenv("MERVANTO_BENCH_BYTES");
  return v ? std::atoll(v) : int64_t{1} << 30;
}

mervanto::test::TempDir* dir;
std::string payload;  // the file on disk
std::string base;     // the server's URL
pid_t serverPid = -1;

void makePayload() {
  std::ofstream out(payload, std::ios::binary);
  std::vector<char> block(1 << 16);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  for (int64_t left = fileBytes(); left > 0; left -= static_cast<int64_t>(block.size())) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
  }
}

// Accepts uploads (reading and dropping the parts) and serves the file.
[[noreturn]] void runServer(int portPipe) {
  httplib::Server srv;
  srv.Post("/api/files", [](const httplib::Request&, httplib::Response& res,
                            const httplib::ContentReader& read) {
    int64_t got = 0;
    read([](const httplib::MultipartFormData&) { return true; },
         [&](const char*, size_t n) {
           got += static_cast<int64_t>(n);
           return true;
         });
    res.set_content("{\"id\":\"x\",\"size_bytes\":" + std::to_string(got) + "}", "application/json");
  });
  srv.Get("/api/files/x/download", [](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(payload, std::ios::binary);
    res.set_header("X-Mervanto-Downloads-Left", "1");
    res.set_content_provider(static_cast<size_t>(fileBytes()), "application/octet-stream",
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               static thread_local std::vector<char> buf(1 << 16);
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(
                                                        std::min(length, buf.size())));
                               sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               return in->gcount() > 0;
                             });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  (void)!write(portPipe, &port, sizeof port);
  close(portPipe);
  srv.listen_after_bind();
  _exit(0);
}

void startServer() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  serverPid = fork();
  if (serverPid == 0) {
    close(fds[0]);
    runServer(fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) std::abort();
  close(fds[0]);
  base = "http://127.0.0.1:" + std::to_string(port);
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}
double rssBeforeMiB = 0;

// CPU seconds used so far by this process, or by its waited-for children
// (the curl runs; the server is reaped only at the end).
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// On a busy machine wall time mostly shows contention; CPU per GiB shows the
// work each client does for the same transfer.
void report(benchmark::State& state, double cpu) {
  state.SetBytesProcessed(state.iterations() * fileBytes());
  double gib = static_cast<double>(state.iterations() * fileBytes()) / (1 << 30);
  state.counters["cpu_s_per_GiB"] = cpu / gib;
}

void finish(benchmark::State& state, double cpuStart) {
  report(state, cpuSeconds(RUSAGE_SELF) - cpuStart);
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.counters["rss_at_start_MiB"] = rssBeforeMiB;
}

void BM_ClientUpload(benchmark::State& state) {
  auto client = mervanto::newClient(base);
  double cpu = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    mervanto::uploadReply reply;
    auto r = client->upload({{"recipient", "bob@example.org"}, {"ttl_hours", "24"}}, payload,
                            mervanto::into(reply));
    if (!r || reply.SizeBytes < fileBytes()) state.SkipWithError("upload failed");
  }
  finish(state, cpu);
}

void BM_ClientDownload(benchmark::State& state) {
  auto client = mervanto::newClient(base);
  std::FILE* sink = std::fopen("/dev/null", "wb");
  double cpu = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    auto r = client->download("x", [&](std::string_view chunk) -> Result<> {
      if (std::fwrite(chunk.data(), 1, chunk.size(), sink) != chunk.size()) {
        return mervanto::fail("write failed");
      }
      return {};
    });
    if (!r || r->checksum.empty()) state.SkipWithError("download failed");
  }
  std::fclose(sink);
  finish(state, cpu);
}

// The curl program's figures; its memory is its own, not counted here.
void runCurl(benchmark::State& state, const std::string& args) {
  std::string cmd = "curl -sS --fail " + args;
  double cpu = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  report(state, cpuSeconds(RUSAGE_CHILDREN) - cpu);
}

void BM_CurlUpload(benchmark::State& state) {
  runCurl(state, "-o /dev/null -F recipient=bob@example.org -F ttl_hours=24 -F 'file=@" + payload +
                     ";filename=payload.pgp;type=application/octet-stream' " + base + "/api/files");
}

void BM_CurlDownload(benchmark::State& state) { runCurl(state, "-o /dev/null " + base + "/api/files/x/download"); }

// The same with the SHA-256 that the client computes on the way.
void BM_CurlDownloadSha256(benchmark::State& state) {
  runCurl(state, "-o - " + base + "/api/files/x/download | openssl dgst -sha256 >/dev/null");
}

BENCHMARK(BM_ClientUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlDownloadSha256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  dir = new mervanto::test::TempDir();
  payload = (dir->path() / "payload.bin").string();
  makePayload();
  startServer();  // before any thread exists, since it forks
  rssBeforeMiB = peakRssMiB();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  kill(serverPid, SIGTERM);
  waitpid(serverPid, nullptr, 0);
  delete dir;
  return 0;
}
