// mervanto-relay: the relay server. Parses the command line, opens the data
// folder, serves until SIGINT or SIGTERM, and then stops cleanly: requests in
// flight finish, nothing half-written is left behind.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/version.h"
#include "relay/admin/admin.h"
#include "relay/log.h"
#include "relay/options.h"
#include "relay/relay.h"

using namespace mervanto::relay;

namespace {

std::string environment(const char* name) {
  const char* v = ::getenv(name);
  return std::string(v ? v : "");
}

// `mervanto-relay admin VERB ...`: one change or one list, then exit.
int administer(const std::vector<std::string>& args) {
  auto request = admin::parseAdmin(args, environment);
  if (!request) {
    fmt::print(stderr, "mervanto-relay: {}\n", request.error().message());
    return 2;
  }
  if (request->help) {
    fmt::print("{}", admin::kAdminUsage);
    return 0;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto out = admin::runAdmin(*request, now.count());
  if (!out) {
    fmt::print(stderr, "mervanto-relay: {}\n", out.error().message());
    return 1;
  }
  fmt::print("{}", *out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "admin") {
    return administer(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  auto parsed = parseOptions(args, environment);
  if (!parsed) {
    fmt::print(stderr, "mervanto-relay: {}\n", parsed.error().message());
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (parsed->version) {
    fmt::print("mervanto-relay {}\n", mervanto::kVersion);
    return 0;
  }
  setLogFormat(parsed->config.logFormat);

  // Signals are taken by one thread with sigwait, so no handler runs in the
  // middle of a request. SIGHUP reloads the certificate (systemctl reload);
  // left to its default it would end the relay.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto relay = Relay::open(std::move(parsed->config));
  if (!relay) {
    fmt::print(stderr, "mervanto-relay: {}\n", relay.error().message());
    return 1;
  }
  logLine((*relay)->startupLine());
  // Short of room, the relay refuses every upload: better said now than by
  // the first 507.
  const RelayConfig& c = (*relay)->config();
  if (auto free = (*relay)->blobs().freeBytes(); free && *free < c.quotas.reserveBytes) {
    logLine(fmt::format("warning: the file store has {} bytes free, less than --reserve-bytes {}; "
                        "uploads are refused until there is more room",
                        *free, c.quotas.reserveBytes));
  }

  Relay* r = relay->get();
  std::thread watcher([r, signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) r->reloadTls();
    logLine(sig == SIGINT ? "interrupted; stopping" : "terminated; stopping");
    r->stop();
  });
  auto ran = r->run();
  if (watcher.joinable()) {
    // run() can also end on its own (a listening failure); wake the watcher.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
  }
  if (!ran) {
    fmt::print(stderr, "mervanto-relay: {}\n", ran.error().message());
    return 1;
  }
  logLine("stopped");
  return 0;
}
