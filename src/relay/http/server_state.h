#pragma once
// What the listener and its sessions share across threads: the I/O contexts,
// the worker pool, the limits and the endpoint, the traffic counts, the
// connection counts that the caps read, and the live sessions that stop()
// must reach. Private to the HTTP edge.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/http/server.h"
#include "relay/http/tls_context.h"

namespace mervanto::relay::http {

struct Server::State {
  State(const ServerLimits& l, Handler h, StreamsBody streams = {})
      : limits(l), handler(std::move(h)), streamsBody(std::move(streams)),
        workers(static_cast<size_t>(l.workers)), acceptor(io) {
    for (int i = 0; i < std::max(1, l.ioThreads); ++i) {
      connectionIo.push_back(std::make_unique<boost::asio::io_context>(1));
    }
  }

  ServerLimits limits;
  Handler handler;
  StreamsBody streamsBody;
  Observer observer;  // may be empty
  // The listener, the stop and its grace period.
  boost::asio::io_context io;
  // The connections: one context per I/O thread, each connection on one of
  // them for its whole life. One context run by many threads hands every
  // completion (a TLS record, a piece of a body) to whichever thread wakes;
  // with more than two threads the wake-ups cost more than the work.
  std::vector<std::unique_ptr<boost::asio::io_context>> connectionIo;
  size_t nextIo = 0;  // round robin, touched by the listener only
  boost::asio::thread_pool workers;
  boost::asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<TlsContexts> tls;  // null for plain HTTP
  TrustedProxies trustedProxies;
  bool proxyProtocol = false;
  std::atomic<bool> warnedUntrustedPeer{false};
  int port = 0;

  std::atomic<bool> stopping{false};
  // HTTP bytes (after TLS) read and written, for the metrics.
  std::atomic<int64_t> bytesIn{0}, bytesOut{0};
  std::mutex mu;  // guards the four below
  int connections = 0;
  std::unordered_map<std::string, int> perAddress;  // by clientKey()
  // What stop() does to each live session: end it when idle (false) or
  // now (true).
  std::unordered_map<uint64_t, std::function<void(bool force)>> sessions;
  uint64_t nextSession = 0;
  std::optional<boost::asio::steady_timer> graceTimer;

  void accept();
  void onStop();
  void sessionEnded(uint64_t id);
};

}  // namespace mervanto::relay::http
