// mervanto-relay: the relay server. Parses the command line, opens the data
// folder, serves until SIGINT or SIGTERM, and then stops cleanly: requests in
// flight finish, nothing half-written is left behind.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "relay/log.h"
#include "relay/options.h"
#include "relay/relay.h"

using namespace mervanto::relay;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseOptions(args, [](const char* name) {
    const char* v = ::getenv(name);
    return std::string(v ? v : "");
  });
  if (!parsed) {
    fmt::print(stderr, "mervanto-relay: {}\n", parsed.error().message());
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", kUsage);
    return 0;
  }

  // Signals are taken by one thread with sigwait, so no handler runs in the
  // middle of a request.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto relay = Relay::open(std::move(parsed->config));
  if (!relay) {
    fmt::print(stderr, "mervanto-relay: {}\n", relay.error().message());
    return 1;
  }
  const RelayConfig& c = (*relay)->config();
  logLine(fmt::format("mervanto-relay serving {} on {}://{}:{} (data in {}, mail {})", c.publicUrl,
                      c.tlsCert.empty() ? "http" : "https", c.listenHost, (*relay)->port(),
                      c.dataDir.string(),
                      c.mailDir.empty() ? "by SMTP" : "to " + c.mailDir.string()));

  Relay* r = relay->get();
  std::thread watcher([r, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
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
