#pragma once
// Design note. Each connection is a Session on its own strand. Reading the
// request head and writing replies are asynchronous, so a connection that
// sends nothing or reads nothing costs a socket and a few kilobytes, never a
// thread. When a head is complete the endpoint runs on the worker pool; it
// pulls the body through a BodyReader whose every read is an asynchronous
// read on the strand, bounded by the minimum-rate deadline; the strand reads
// up to a megabyte ahead of the worker so the two overlap. Only the file
// upload is streamed so; every other body (up to kPrebufferBytes, with a
// declared length or chunked) is read whole on the strand before a worker is
// involved, so a slow sender holds no worker. A file reply is written chunk
// by chunk under the same rate rule (over plain HTTP straight from the file
// by sendfile), and its `delivered` step runs only after the last chunk was
// written. A body that is not a local file (an object in a store) is pulled
// on a worker a piece ahead of the write.
//
// Memory: the read buffer has a hard limit (the head limit plus a margin),
// which also bounds what a chunk-size line or a trailer may take, since
// neither counts against the head limit; per-request buffers go when the
// request ends, so an idle keep-alive connection costs its socket and the
// session object.
//
// A session's parts, each in its own file: its life from the handshake to
// the close, with the head's deadlines (session.cpp); the PROXY protocol
// header before everything else (session_proxy.cpp); the request body
// (session_body.cpp); the hand-over to the workers (session_workers.cpp);
// the reply (session_reply.cpp) and its streamed form (session_stream.cpp).
// Each file instantiates what it defines for both kinds of connection,
// plain and TLS. Private to the HTTP edge.
#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "relay/http/connection_caps.h"
#include "relay/http/file_chunk_body.h"
#include "relay/http/message.h"
#include "relay/http/read_ahead.h"
#include "relay/http/server_state.h"

namespace mervanto::relay::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A refusal by the edge itself (busy, bad head, internal failure): a JSON
// error, and the connection ends after it.
Response edgeRefusal(int status, std::string_view code, std::string_view message);

// The most a connection's read buffer may hold: a whole request head or a
// body piece, and a margin. Beast's head limit does not cover a chunk-size
// line with its extensions, nor a trailer; this does, so either one longer
// than that is refused instead of growing the buffer without end.
size_t readBufferLimit(const ServerLimits& limits);

// OpenSSL's records written straight to a connection's socket while this
// lives, instead of into the TLS layer's buffer pair, from which each record
// would be copied again and written by an operation of its own; the pair
// takes its place back after. Only for the writes of a reply body: anything
// else the TLS layer does goes through the pair.
class DirectTlsWrites {
 public:
  DirectTlsWrites(SSL* ssl, int socket);
  ~DirectTlsWrites();
  DirectTlsWrites(const DirectTlsWrites&) = delete;
  DirectTlsWrites& operator=(const DirectTlsWrites&) = delete;

 private:
  SSL* ssl_;
  BIO* pair_;
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::State& s, Stream stream, std::string address, Admission admission)
      : s_(s),
        stream_(std::move(stream)),
        address_(std::move(address)),
        slot_(std::move(admission.slot)),
        refusal_(std::move(admission.refusal)),
        buffer_(readBufferLimit(s.limits)) {}
  ~Session() {
    if (id_) s_.sessionEnded(*id_);
  }

  // Lets stop() reach this session while it lives.
  void track();
  void start();
  // From stop(): idle connections end now, busy ones after their reply;
  // forced, every one ends now.
  void stopSoon(bool force);
  void closeNow();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;
  // Bytes of a file reply sent before the I/O thread is given to other
  // work, so one fast download cannot hold it for a whole large file.
  static constexpr int64_t kSendTurn = 4 << 20;

  beast::tcp_stream& lowest() {
    if constexpr (kTls) {
      return beast::get_lowest_layer(stream_);
    } else {
      return stream_;
    }
  }

  // ---- the PROXY protocol header (session_proxy.cpp) ----
  void readProxyHeader();
  void onProxyBytes(beast::error_code ec);

  // ---- the connection's life (session.cpp) ----
  void handshake();
  void begin();
  void readHead();
  void onHead(beast::error_code ec);
  // Whether the head's framing is one the relay takes; refuses it if not.
  bool framingAccepted(const bhttp::request_parser<bhttp::buffer_body>::value_type& head);
  // The edge's own refusal of a request it could not take in; the
  // connection ends after it.
  void refuse(int status, std::string_view code, std::string_view message);
  // Ends the connection: after a reply that ends it, or when the client is
  // gone. What the client still sends is read and dropped for a moment, so
  // that the reply is not lost to a reset.
  void finish();
  void drain(size_t total);

  // ---- request bodies (session_body.cpp) ----
  class StreamReader;
  // Gives the endpoint its body: none, read whole first, or streamed.
  void takeBody();
  Result<size_t> takeAhead(char* buf, size_t n);
  // On the strand: reads the next piece of the body ahead of the worker,
  // until the body ends, the queue is full, or the reply is ready.
  void pumpBody();
  // done(ok, bytes): bytes read into buf, 0 at the end of the body. When not
  // ok, bodyError_ says why.
  void readBody(char* buf, size_t n, std::function<void(bool, size_t)> done);
  void prebuffer();
  // A body read whole before the endpoint broke off: the client hears why
  // when its framing was at fault, and the connection ends.
  void prebufferFailed();

  // Clients that ask before sending a body hear "go on" the first time the
  // body is wanted.
  template <class Next>
  void sendContinueThen(Next next) {
    if (!expectContinue_) return next();
    expectContinue_ = false;
    auto interim =
        std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    lowest().expires_after(s_.limits.headDeadline);
    auto self = this->shared_from_this();
    bhttp::async_write(stream_, *interim,
                       [self, interim, next](beast::error_code ec, size_t n) mutable {
                         self->countOut(n);
                         if (ec) self->bodyBroken_ = true;
                         next();
                       });
  }

  // When the next piece of a transfer must have moved by, given what has
  // moved so far: a grace period plus the time the bytes would take at the
  // minimum rate, but never more than the stall limit from now. The average
  // alone would let a peer that fed a large body quickly, then stopped, hold
  // the connection (and, for an upload, a worker and its partial file) for
  // as long as the bytes had been worth at the minimum rate.
  Clock::time_point rateDeadline(int64_t bytesAfter) const {
    auto allowed = std::chrono::milliseconds(bytesAfter * 1000 / s_.limits.minBytesPerSecond);
    auto now = Clock::now();
    auto at = std::min(bodyStart_ + s_.limits.rateGrace + allowed, now + s_.limits.stallLimit);
    return std::max(at, now + std::chrono::milliseconds(500));
  }

  // ---- the hand-over to the workers (session_workers.cpp) ----
  void dispatch();
  // Tells the endpoint, once, whether its file reached the connection.
  void reportFile(bool delivered);

  // HTTP bytes, for the server's totals and for this request's log line.
  void countIn(size_t n) {
    s_.bytesIn += static_cast<int64_t>(n);
    requestIn_ += static_cast<int64_t>(n);
  }
  void countOut(size_t n) {
    s_.bytesOut += static_cast<int64_t>(n);
    requestOut_ += static_cast<int64_t>(n);
  }

  // ---- replies (session_reply.cpp) ----
  void writeReply(Response r);
  // A file body: the head, then over plain HTTP handed to the socket by the
  // kernel (sendfile), with no copy through the relay; over TLS read in
  // pieces and encrypted straight into the socket (session_tls_file.cpp).
  void writeFileHead();
  void sendFileBody();
  void sendTlsFileBody();
  // Waits for room in the socket for either, under the rate rule.
  void waitToSendFile();
  // Ends a TLS file body's direct writing, before anything else uses the
  // TLS layer.
  void endDirectTls();
  // ---- streamed replies (session_stream.cpp) ----
  void startStream();
  // Starts what can start: the next read on a worker, the next write.
  void pumpStream();
  void onStreamRead(int piece, Result<size_t> got);
  void onStreamWritten(int piece, beast::error_code ec, size_t n);
  // Ends a stream that failed, once no read or write of it is under way.
  void endFailedStream();
  void afterReply(beast::error_code ec);
  // The request's log line and its metrics.
  void recordRequest(std::string_view note);
  // Frees what only the request just answered needed.
  void releaseRequest();

  Server::State& s_;
  std::optional<uint64_t> id_;
  Stream stream_;
  // The connection's address: the TCP peer's, or the client a PROXY header
  // named. Each request's client address starts from it.
  std::string address_;
  std::string proxyHeader_;  // read so far
  std::unique_ptr<Slot> slot_;
  std::optional<std::string> refusal_;

  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Request request_;
  std::unique_ptr<BodyReader> bodyReader_;
  ReadAhead ahead_;
  bool pumping_ = false;  // a read ahead is under way
  std::optional<Response> replyWaiting_;
  std::string prebuffered_;
  std::unique_ptr<std::array<char, 8192>> drainBuffer_;
  Clock::time_point drainUntil_{};
  bool firstRequest_ = true;
  bool waitingForHead_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool bodyBroken_ = false;
  beast::error_code bodyError_;
  bool logged_ = true;
  int status_ = 0;
  Clock::time_point started_{}, bodyStart_{};
  int64_t bodyBytes_ = 0;
  int64_t requestIn_ = 0, requestOut_ = 0;  // of the request now served

  Response reply_;
  std::optional<bhttp::response<bhttp::string_body>> textReply_;
  std::optional<bhttp::response<bhttp::empty_body>> headReply_;
  std::optional<bhttp::response<FileChunkBody>> fileReply_;
  std::optional<bhttp::response_serializer<FileChunkBody>> fileSerializer_;
  std::unique_ptr<char[]> piece_;      // a TLS file reply's piece in hand
  size_t pieceAt_ = 0, pieceLen_ = 0;  // of it, written so far and read
  // Holds sendfile's waits for room in the socket to the rate rule.
  std::optional<asio::steady_timer> sendDeadline_;
  // A streamed reply: two pieces, one being read while the other is written.
  struct StreamState {
    static constexpr size_t kPiece = 256 * 1024;
    std::unique_ptr<char[]> pieces[2];
    size_t filled[2] = {0, 0};       // bytes waiting to be written, per piece
    int reading = -1, writing = -1;  // the piece being read or written, or -1
    int readInto = 0, next = 0;      // the piece read next, and written next
    int64_t asked = 0, written = 0;
    bool headSent = false, failed = false;
  };
  std::optional<StreamState> streamState_;
  std::optional<bhttp::response<bhttp::buffer_body>> streamReply_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> streamSerializer_;
  // While a TLS file body is written, OpenSSL writes its records to the
  // socket itself. Declared last, so that it is undone before the TLS layer
  // goes.
  std::unique_ptr<DirectTlsWrites> directTls_;
};

}  // namespace mervanto::relay::http
