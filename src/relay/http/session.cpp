// One connection's life: the TLS handshake, each request head within its
// deadline and under its caps, the edge's own refusals, and the close.
#include "relay/http/session.h"

#include "core/json.h"
#include "core/utf8.h"

namespace mervanto::relay::http {
namespace {

// What a connection's read buffer keeps between requests: enough for a
// usual head, little enough that thousands of idle connections cost little.
constexpr size_t kHeadBuffer = 4 * 1024;
constexpr size_t kReadMargin = 4 * 1024;
// After a reply that ends the connection, how long and how much of what
// the client still sends is read and dropped.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 1 << 20;

// The replace handler turns bytes that are not UTF-8 into U+FFFD where the default would throw, so
// building a refusal can't fail on its own text. errorBody("busy", "x") gives
// {"error":"busy","message":"x"} and a newline.
std::string errorBody(std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = code;
  body["message"] = message;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

size_t readBufferLimit(const ServerLimits& limits) {
  return std::max(limits.maxHeaderBytes, ReadAhead::kPiece) + kReadMargin;
}

// writeReply turns `close` into keepAlive_ = false, and afterReply then goes to finish() rather
// than to readHead().
Response edgeRefusal(int status, std::string_view code, std::string_view message) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = errorBody(code, message);
  r.close = true;
  return r;
}

// The session must already be owned by a shared_ptr, or shared_from_this throws. The registry gets
// a weak pointer, so an entry there keeps no session alive; the destructor uses id_ to report the
// end, and a session that was never tracked has none to report.
template <class Stream>
void Session<Stream>::track() {
  std::weak_ptr<Session> weak = this->shared_from_this();
  std::lock_guard lock(s_.mu);
  id_ = s_.nextSession++;
  s_.sessions[*id_] = [weak](bool force) {
    // stopSoon only posts to the strand, so the thread that calls this never touches the socket
    // itself.
    if (auto live = weak.lock()) live->stopSoon(force);
  };
}

template <class Stream>
void Session<Stream>::start() {
  auto self = this->shared_from_this();
  asio::dispatch(stream_.get_executor(), [self] {
    if (self->s_.proxyProtocol) return self->readProxyHeader();
    self->handshake();
  });
}

// The test runs on the strand, where readHead and onHead set waitingForHead_, so it can't race
// with them. A session passed over here meets s_.stopping later, in readHead, writeReply or
// afterReply.
template <class Stream>
void Session<Stream>::stopSoon(bool force) {
  auto self = this->shared_from_this();
  asio::post(stream_.get_executor(), [self, force] {
    if (force || self->waitingForHead_) self->closeNow();
  });
}

// Errors are dropped, so a second call does no harm. Closing cancels the reads and writes under
// way; their handlers still run, with an error, and let go of the session.
template <class Stream>
void Session<Stream>::closeNow() {
  beast::error_code ec;
  lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest().socket().close(ec);
}

template <class Stream>
void Session<Stream>::handshake() {
  if constexpr (kTls) {
    // Covers the whole handshake: a client that connects and stays silent ends in the error
    // branch, which closes without a reply because there is no TLS channel to send one on.
    lowest().expires_after(s_.limits.headDeadline);
    auto self = this->shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self](beast::error_code ec) {
                              if (ec) return self->closeNow();
                              self->begin();
                            });
  } else {
    begin();
  }
}

template <class Stream>
void Session<Stream>::begin() {
  // Answered only after the handshake, so a TLS client can read the 503. No request has been read
  // at this point, so the log line is switched off.
  if (refusal_) {
    Response r = edgeRefusal(503, "busy", *refusal_);
    r.setHeader("Retry-After", "5");
    logged_ = false;
    return writeReply(std::move(r));
  }
  readHead();
}

template <class Stream>
void Session<Stream>::readHead() {
  if (s_.stopping) return finish();
  // A body read may have grown the buffer; an idle connection keeps only
  // what it needs.
  if (buffer_.capacity() > kHeadBuffer) buffer_.shrink_to_fit();
  // Nothing of the connection's previous request (another client's, behind
  // a proxy) may stay with this one, refused or not: not its method in a
  // refusal or the log, not its headers, not its framing. Dropped before
  // the wait, so an idle connection holds none of it.
  request_ = Request{};
  status_ = 0;
  expectContinue_ = false;
  requestIn_ = requestOut_ = 0;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(s_.limits.maxHeaderBytes));
  parser_->body_limit(boost::none);
  waitingForHead_ = true;
  // The first request must come within the head deadline; a later one may
  // wait the idle time first.
  auto limit = firstRequest_ ? s_.limits.headDeadline
                             : s_.limits.idleDeadline + s_.limits.headDeadline;
  lowest().expires_after(limit);
  auto self = this->shared_from_this();
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self](beast::error_code ec, size_t n) {
                             self->countIn(n);
                             self->onHead(ec);
                           });
}

template <class Stream>
void Session<Stream>::onHead(beast::error_code ec) {
  waitingForHead_ = false;
  started_ = Clock::now();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return refuse(431, "headers_too_large", "the request headers are too large");
  }
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return finish();
  }
  if (ec) return refuse(400, "bad_request", "the request is not valid HTTP");
  firstRequest_ = false;

  auto& head = parser_->get();
  size_t count = 0;
  for (const auto& field : head) {
    if (++count > s_.limits.maxHeaders) {
      return refuse(431, "headers_too_large", "the request has too many headers");
    }
    request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request_.clientAddress = clientAddress(address_, request_.headers, s_.trustedProxies);
  if (!framingAccepted(head)) return;
  std::string method(head.method_string());
  request_.head = method == "HEAD";
  request_.method = request_.head ? "GET" : method;
  auto path = decodedPath(head.target());
  if (!path) return refuse(400, "bad_request", "the request address is not valid");
  request_.path = std::move(*path);
  // Paths hold emails and file IDs; bytes that are not UTF-8 can be neither.
  if (!validUtf8(request_.path)) {
    return refuse(400, "bad_request", "the request address is not valid UTF-8");
  }
  keepAlive_ = head.keep_alive();
  expectContinue_ = beast::iequals(head[bhttp::field::expect], "100-continue");
  takeBody();
}

template <class Stream>
bool Session<Stream>::framingAccepted(
    const bhttp::request_parser<bhttp::buffer_body>::value_type& head) {
  // Only chunked is understood. Any other coding (gzip, or gzip then
  // chunked) would leave a body the relay cannot read, or one Beast takes
  // for the next request; two fields are refused for the same reason.
  size_t codings = 0;
  bool chunkedOnly = true;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++codings;
    chunkedOnly = chunkedOnly && beast::iequals(field.value(), "chunked");
  }
  if (codings == 0 || (codings == 1 && chunkedOnly)) return true;
  refuse(400, "bad_request", "the relay takes no transfer coding but chunked");
  return false;
}

template <class Stream>
void Session<Stream>::refuse(int status, std::string_view code, std::string_view message) {
  if (request_.path.empty() && parser_) {
    request_.method = std::string(parser_->get().method_string());
  }
  keepAlive_ = false;
  writeReply(edgeRefusal(status, code, message));
}

template <class Stream>
void Session<Stream>::finish() {
  if constexpr (kTls) {
    lowest().expires_after(std::chrono::seconds(1));
    auto self = this->shared_from_this();
    stream_.async_shutdown([self](beast::error_code) { self->closeNow(); });
  } else {
    // A close with unread bytes sends a reset, which can destroy the reply
    // before the client reads it: say we are done, then read what is left
    // for a moment. One deadline for the whole drain: a client sending a
    // byte now and then must not keep its connection.
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drainUntil_ = Clock::now() + kDrainTime;
    drain(0);
  }
}

template <class Stream>
void Session<Stream>::drain(size_t total) {
  if (total > kDrainBytes) return closeNow();
  if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 8192>>();
  lowest().expires_at(drainUntil_);
  auto self = this->shared_from_this();
  stream_.async_read_some(asio::buffer(*drainBuffer_),
                          [self, total](beast::error_code ec, size_t n) {
                            if (ec) return self->closeNow();
                            self->drain(total + n);
                          });
}

// What this file defines, for both kinds of connection.
#define MERVANTO_SESSION_LIFE(S)                                                     \
  template void Session<S>::track();                                                 \
  template void Session<S>::start();                                                 \
  template void Session<S>::stopSoon(bool);                                          \
  template void Session<S>::closeNow();                                              \
  template void Session<S>::handshake();                                             \
  template void Session<S>::begin();                                                 \
  template void Session<S>::readHead();                                              \
  template void Session<S>::onHead(beast::error_code);                               \
  template bool Session<S>::framingAccepted(                                         \
      const bhttp::request_parser<bhttp::buffer_body>::value_type&);                 \
  template void Session<S>::refuse(int, std::string_view, std::string_view);         \
  template void Session<S>::finish();                                                \
  template void Session<S>::drain(size_t);
MERVANTO_SESSION_LIFE(PlainStream)
MERVANTO_SESSION_LIFE(TlsStream)
#undef MERVANTO_SESSION_LIFE

}  // namespace mervanto::relay::http
