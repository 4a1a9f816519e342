// The listener: binds the socket (with TLS when asked), accepts connections
// under the caps and starts a session for each, runs the I/O threads, and
// stops gracefully: idle sessions at once, busy ones after their reply, the
// rest after the grace period.
#include "relay/http/server.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "relay/http/connection_caps.h"
#include "relay/http/server_state.h"
#include "relay/http/session.h"
#include "relay/log.h"

namespace mervanto::relay::http {

void Server::State::accept() {
  auto& home = *connectionIo[nextIo++ % connectionIo.size()];
  acceptor.async_accept(asio::make_strand(home), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto remote = socket.remote_endpoint(ignored);
      std::string address = ignored ? std::string("?") : remote.address().to_string();
      // With the PROXY protocol the client is known only once the header is
      // read; the session takes its place then. A header is believed only
      // from a trusted balancer; anyone else could name any client.
      Admission admission;
      if (!proxyProtocol) {
        admission = admit(*this, address);
      } else if (!trustedProxies.trusts(address)) {
        if (!warnedUntrustedPeer.exchange(true)) {
          logLine(fmt::format("closed a connection from {}: with --proxy-protocol only a "
                              "--trusted-proxy may connect (further ones are not logged)",
                              address));
        }
        socket.close(ignored);
        return accept();
      }
      size_t live = 0;
      {
        std::lock_guard lock(mu);
        live = sessions.size();
      }
      // Past twice the cap even the 503 is not worth a session.
      if ((admission.refusal || proxyProtocol) &&
          live > static_cast<size_t>(2 * limits.maxConnections)) {
        socket.close(ignored);
      } else if (tls) {
        auto session = std::make_shared<Session<TlsStream>>(
            *this, TlsStream(std::move(socket), *tls->current()), address, std::move(admission));
        session->track();
        session->start();
      } else {
        auto session = std::make_shared<Session<PlainStream>>(
            *this, PlainStream(std::move(socket)), address, std::move(admission));
        session->track();
        session->start();
      }
    }
    accept();
  });
}

// Calls every live session's stop step (outside the lock: the step posts).
static void stopSessions(Server::State& s, bool force) {
  std::vector<std::function<void(bool)>> steps;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, step] : s.sessions) steps.push_back(step);
  }
  for (auto& step : steps) step(force);
}

void Server::State::onStop() {
  beast::error_code ec;
  acceptor.close(ec);
  stopSessions(*this, false);
  // Whatever is still busy after the grace period is cut; the timer goes
  // as soon as the last session has ended, so run() can return.
  std::lock_guard lock(mu);
  if (sessions.empty()) return;
  graceTimer.emplace(io, limits.stopGrace);
  graceTimer->async_wait([this](beast::error_code e) {
    if (!e) stopSessions(*this, true);
  });
}

void Server::State::sessionEnded(uint64_t id) {
  std::lock_guard lock(mu);
  sessions.erase(id);
  if (sessions.empty() && stopping && graceTimer) graceTimer->cancel();
}

Result<std::unique_ptr<Server>> Server::open(const Listen& listen, const ServerLimits& limits,
                                             Handler handler, StreamsBody streamsBody,
                                             Observer observer) {
  auto state = std::make_unique<State>(limits, std::move(handler), std::move(streamsBody));
  state->observer = std::move(observer);
  state->trustedProxies = listen.trustedProxies;
  state->proxyProtocol = listen.proxyProtocol;
  if (!listen.tlsCert.empty()) {
    auto tls = TlsContexts::load(listen.tlsCert, listen.tlsKey);
    if (!tls) return fail(tls.error());
    state->tls = std::move(*tls);
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(listen.host == "localhost" ? "127.0.0.1" : listen.host, ec);
  if (ec) return fail("could not listen on {}:{}: not an IP address", listen.host, listen.port);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(listen.port));
  tcp::acceptor& acc = state->acceptor;
  acc.open(endpoint.protocol(), ec);
  // Address reuse lets a restarted relay bind past connections in TIME_WAIT;
  // it never lets two listeners share the port (that would be SO_REUSEPORT).
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("could not listen on {}:{}: {}", listen.host, listen.port,
                ec == asio::error::address_in_use ? std::string("the port is already in use")
                                                   : ec.message());
  }
  state->port = acc.local_endpoint().port();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
  state_->workers.join();
}

int Server::port() const { return state_->port; }

Traffic Server::traffic() const {
  Traffic t;
  t.bytesIn = state_->bytesIn.load();
  t.bytesOut = state_->bytesOut.load();
  std::lock_guard lock(state_->mu);
  t.connections = state_->connections;
  return t;
}

void Server::run() {
  State& s = *state_;
  s.accept();
  // The connections' contexts run until the listener's has stopped (every
  // session has ended, or the grace period cut the rest) and their last
  // handlers are done.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> open;
  std::vector<std::thread> threads;
  for (auto& io : s.connectionIo) {
    open.push_back(asio::make_work_guard(*io));
    threads.emplace_back([&io] { io->run(); });
  }
  s.io.run();
  open.clear();
  for (auto& t : threads) t.join();
  // Endpoints still running finish before the relay's storage goes away.
  s.workers.join();
}

Result<std::string> Server::reloadTls() {
  if (!state_->tls) return fail("plain HTTP has no certificate to reload");
  return state_->tls->reload();
}

void Server::stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  asio::post(s.io, [&s] { s.onStop(); });
}

}  // namespace mervanto::relay::http
