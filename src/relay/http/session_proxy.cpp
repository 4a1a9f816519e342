// The PROXY protocol header, read before TLS and before anything else: in
// exact pieces so that no byte of what follows is taken, all within one
// deadline so that a trickle cannot hold the connection. The client it
// names is the connection's address, and takes its place under the caps.
#include <boost/asio/read.hpp>

#include <fmt/format.h>

#include "relay/http/proxy_header.h"
#include "relay/http/session.h"
#include "relay/log.h"

namespace mervanto::relay::http {

template <class Stream>
void Session<Stream>::readProxyHeader() {
  // Nothing has been asked yet, so a stop ends this connection at once.
  waitingForHead_ = true;
  lowest().expires_after(s_.limits.proxyHeaderDeadline);
  onProxyBytes({});
}

template <class Stream>
void Session<Stream>::onProxyBytes(beast::error_code ec) {
  // A balancer's probe that connects and goes, or one that sends nothing in
  // time, is not worth a log line.
  if (ec) return closeNow();
  ProxyHeader header = parseProxyHeader(proxyHeader_);
  if (header.step == ProxyHeader::Step::bad) {
    logLine(fmt::format("closed a connection from {}: PROXY protocol: {}", address_, header.problem));
    return closeNow();
  }
  if (header.step == ProxyHeader::Step::more) {
    size_t have = proxyHeader_.size();
    proxyHeader_.resize(have + header.more);
    auto self = this->shared_from_this();
    asio::async_read(lowest(), asio::buffer(proxyHeader_.data() + have, header.more),
                     [self](beast::error_code e, size_t) { self->onProxyBytes(e); });
    return;
  }
  waitingForHead_ = false;
  if (header.source) address_ = addressText(*header.source);
  std::string().swap(proxyHeader_);
  auto admission = admit(s_, address_);
  slot_ = std::move(admission.slot);
  refusal_ = std::move(admission.refusal);
  handshake();
}

// What this file defines, for both kinds of connection.
#define MERVANTO_SESSION_PROXY(S)                                                    \
  template void Session<S>::readProxyHeader();                                       \
  template void Session<S>::onProxyBytes(beast::error_code);
MERVANTO_SESSION_PROXY(PlainStream)
MERVANTO_SESSION_PROXY(TlsStream)
#undef MERVANTO_SESSION_PROXY

}  // namespace mervanto::relay::http
