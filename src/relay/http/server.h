#pragma once
// The relay's HTTP edge: an event-driven HTTP/1.1 server (Boost.Beast on
// Asio) that owns the connections and everything a hostile network can do
// to them. A few I/O threads serve every connection; endpoints run on a pool
// of worker threads and never see a socket.
//
// What bounds a connection: the request head (line and headers) must arrive
// within headDeadline of the connection being ready for it and stay under
// maxHeaderBytes and maxHeaders; a keep-alive connection may sit idle for
// idleDeadline before that. Bodies in both directions must keep up an
// average of minBytesPerSecond after a grace period, so a slow but moving
// transfer goes on and a stalled one ends; and no single wait for a body's
// next bytes may last beyond stallLimit. Connections beyond maxConnections,
// or beyond maxPerAddress from one client address, get 503. stop() ends idle
// connections at once, lets requests in flight finish, and cuts whatever is
// left after stopGrace.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "relay/http/forwarded.h"
#include "relay/http/message.h"

namespace mervanto::relay::http {

struct ServerLimits {
  std::chrono::milliseconds headDeadline{std::chrono::seconds(10)};
  std::chrono::milliseconds idleDeadline{std::chrono::seconds(15)};
  // For the whole PROXY protocol header; a balancer sends it at once.
  std::chrono::milliseconds proxyHeaderDeadline{std::chrono::seconds(5)};
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaders = 100;
  int maxConnections = 4096;
  int maxPerAddress = 128;
  int64_t minBytesPerSecond = 4096;
  std::chrono::milliseconds rateGrace{std::chrono::seconds(20)};
  // The longest any one wait for a body to move may last, whatever the average.
  std::chrono::milliseconds stallLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds stopGrace{std::chrono::seconds(3)};
  int workers = 32;
  int ioThreads = 2;

  // The most a body of this many bytes may take to go through: the grace
  // period plus its time at the minimum rate.
  std::chrono::milliseconds longestTransfer(int64_t bytes) const {
    return rateGrace + std::chrono::milliseconds(bytes * 1000 / minBytesPerSecond);
  }
};

struct Listen {
  std::string host;
  int port = 0;  // 0: any free port
  std::string tlsCert, tlsKey;  // both empty for plain HTTP
  // Proxies whose X-Forwarded-For names the client. Their connections carry
  // many clients, so only the overall connection cap counts them.
  TrustedProxies trustedProxies;
  // Every connection starts with a PROXY protocol header (v1 or v2) from a
  // trusted proxy, naming the client; without one in time it is closed.
  bool proxyProtocol = false;
};

using Handler = std::function<Response(Request&)>;
// Whether the endpoint takes this request's body as a stream while it
// arrives (a file upload), on a worker under the minimum rate. Every other
// body is read whole, up to a megabyte, before a worker is involved, so a
// client that sends slowly holds no worker; a larger one gets 413.
using StreamsBody = std::function<bool(const Request&)>;

// A request that has had its reply (or was cut off during it), for the
// metrics: its route, status and the time from its head to its last byte.
struct Completed {
  std::string_view method, route;
  int status = 0;
  double seconds = 0;
};
using Observer = std::function<void(const Completed&)>;

// What has gone through the server so far, and the connections open now.
struct Traffic {
  int64_t bytesIn = 0, bytesOut = 0;
  int connections = 0;
};

class Server {
 public:
  // Binds the listening socket (never shared with another process: a port in
  // use is an error here, not a silent split of the traffic).
  static Result<std::unique_ptr<Server>> open(const Listen& listen, const ServerLimits& limits,
                                              Handler handler, StreamsBody streamsBody = {},
                                              Observer observer = {});
  ~Server();

  int port() const;
  Traffic traffic() const;
  // Serves until stop() and until every connection has ended.
  void run();
  // Safe from any thread, before or during run().
  void stop();
  // Loads --tls-cert and --tls-key again for the connections accepted from
  // now on; open ones go on with theirs. Gives a line about the new
  // certificate, or why the one in use stays. Safe from any thread.
  Result<std::string> reloadTls();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mervanto::relay::http
