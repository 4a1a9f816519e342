// Design note. Each connection is a Session on its own strand. Reading the
// request head and writing replies are asynchronous, so a connection that
// sends nothing or reads nothing costs a socket and a few kilobytes, never a
// thread. When a head is complete the endpoint runs on the worker pool; it
// pulls the body through a BodyReader whose every read is an asynchronous
// read on the strand, bounded by the minimum-rate deadline; the strand reads
// up to a megabyte ahead of the worker so the two overlap. Small bodies (up to kPrebufferBytes, with a declared length)
// are read before the worker is involved, so a slow JSON body holds no
// worker. A file reply is written chunk by chunk under the same rate rule,
// and its `delivered` step runs only after the last chunk was written.
#include "relay/http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/json.h"
#include "core/utf8.h"
#include "relay/http/file_chunk_body.h"
#include "relay/http/read_ahead.h"
#include "relay/log.h"

namespace mervanto::relay::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bodies up to this size with a declared length are read before the endpoint
// runs: every JSON request fits.
constexpr int64_t kPrebufferBytes = 1 << 20;
constexpr size_t kChunk = 64 * 1024;
// What a connection's read buffer keeps between requests.
constexpr size_t kHeadBuffer = 16 * 1024;

std::string errorBody(std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = code;
  body["message"] = message;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Response edgeRefusal(int status, std::string_view code, std::string_view message) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = errorBody(code, message);
  r.close = true;
  return r;
}

}  // namespace

// Everything the server shares between its threads.
struct Server::State {
  State(const ServerLimits& l, Handler h)
      : limits(l), handler(std::move(h)), workers(static_cast<size_t>(l.workers)),
        acceptor(io) {}

  ServerLimits limits;
  Handler handler;
  asio::io_context io;
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  int port = 0;

  std::atomic<bool> stopping{false};
  // HTTP bytes (after TLS) read and written, for the metrics.
  std::atomic<int64_t> bytesIn{0}, bytesOut{0};
  std::mutex mu;  // guards the four below
  int connections = 0;
  std::unordered_map<std::string, int> perAddress;
  // What stop() does to each live session: end it when idle (false) or
  // now (true).
  std::unordered_map<uint64_t, std::function<void(bool force)>> sessions;
  uint64_t nextSession = 0;
  std::optional<asio::steady_timer> graceTimer;

  void accept();
  void onStop();
  void sessionEnded(uint64_t id);
};

namespace {

using State = Server::State;

// One counted connection; frees its place when it goes.
class Slot {
 public:
  Slot(State& s, std::string address) : s_(s), address_(std::move(address)) {}
  ~Slot() {
    std::lock_guard lock(s_.mu);
    --s_.connections;
    if (--s_.perAddress[address_] <= 0) s_.perAddress.erase(address_);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  State& s_;
  std::string address_;
};

// Takes a place for a connection from address, or says why there is none.
std::optional<std::string> admit(State& s, const std::string& address) {
  std::lock_guard lock(s.mu);
  if (s.connections >= s.limits.maxConnections) return "the relay is busy; try again shortly";
  int& mine = s.perAddress[address];
  if (mine >= s.limits.maxPerAddress) {
    if (mine == 0) s.perAddress.erase(address);
    return "too many connections from your address; try again shortly";
  }
  ++mine;
  ++s.connections;
  return std::nullopt;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(State& s, Stream stream, std::string address, std::unique_ptr<Slot> slot,
          std::optional<std::string> refusal)
      : s_(s), stream_(std::move(stream)), address_(std::move(address)),
        slot_(std::move(slot)), refusal_(std::move(refusal)) {}
  ~Session() {
    if (id_) s_.sessionEnded(*id_);
  }

  // Lets stop() reach this session while it lives.
  void track() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    std::lock_guard lock(s_.mu);
    id_ = s_.nextSession++;
    s_.sessions[*id_] = [weak](bool force) {
      if (auto live = weak.lock()) live->stopSoon(force);
    };
  }

  void start() {
    auto self = this->shared_from_this();
    asio::dispatch(stream_.get_executor(), [self] { self->handshake(); });
  }

  // From stop(): idle connections end now, busy ones after their reply;
  // forced, every one ends now.
  void stopSoon(bool force) {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, force] {
      if (force || self->waitingForHead_) self->closeNow();
    });
  }

  void closeNow() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() {
    if constexpr (kTls) {
      return beast::get_lowest_layer(stream_);
    } else {
      return stream_;
    }
  }

  void handshake() {
    if constexpr (kTls) {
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

  void begin() {
    if (refusal_) {
      Response r = edgeRefusal(503, "busy", *refusal_);
      r.setHeader("Retry-After", "5");
      logged_ = false;
      return writeReply(std::move(r));
    }
    readHead();
  }

  void readHead() {
    if (s_.stopping) return finish();
    // A body read may have grown the buffer; an idle connection keeps only
    // what it needs.
    if (buffer_.capacity() > kHeadBuffer) buffer_.shrink_to_fit();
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
                               self->s_.bytesIn += static_cast<int64_t>(n);
                               self->onHead(ec);
                             });
  }

  void onHead(beast::error_code ec) {
    waitingForHead_ = false;
    started_ = Clock::now();
    if (ec == bhttp::error::header_limit) {
      return refuseHead(431, "headers_too_large", "the request headers are too large");
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return finish();
    }
    if (ec) return refuseHead(400, "bad_request", "the request is not valid HTTP");
    firstRequest_ = false;

    auto& head = parser_->get();
    request_ = Request{};
    request_.remoteAddress = address_;
    size_t count = 0;
    for (const auto& field : head) {
      if (++count > s_.limits.maxHeaders) {
        return refuseHead(431, "headers_too_large", "the request has too many headers");
      }
      request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    std::string method(head.method_string());
    request_.head = method == "HEAD";
    request_.method = request_.head ? "GET" : method;
    auto path = decodedPath(head.target());
    if (!path) return refuseHead(400, "bad_request", "the request address is not valid");
    request_.path = std::move(*path);
    // Paths hold emails and file IDs; bytes that are not UTF-8 can be neither.
    if (!validUtf8(request_.path)) {
      return refuseHead(400, "bad_request", "the request address is not valid UTF-8");
    }
    keepAlive_ = head.keep_alive();
    expectContinue_ = beast::iequals(head[bhttp::field::expect], "100-continue");

    auto length = parser_->content_length();
    if (parser_->is_done()) {
      bodyReader_ = std::make_unique<MemoryReader>(std::string());
      return dispatch();
    }
    if (length && static_cast<int64_t>(*length) <= kPrebufferBytes) {
      prebuffered_.clear();
      prebuffered_.reserve(static_cast<size_t>(*length));
      bodyStart_ = Clock::now();
      bodyBytes_ = 0;
      return sendContinueThen([self = this->shared_from_this()] { self->prebuffer(); });
    }
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
    ahead_.reset();
    bodyReader_ = std::make_unique<StreamReader>(this->shared_from_this());
    dispatch();
  }

  // The edge's own refusal of a request it could not take in; the
  // connection ends after it.
  void refuseHead(int status, std::string_view code, std::string_view message) {
    if (request_.path.empty() && parser_) {
      request_.method = std::string(parser_->get().method_string());
    }
    keepAlive_ = false;
    writeReply(edgeRefusal(status, code, message));
  }

  // ---- request bodies ----

  class MemoryReader : public BodyReader {
   public:
    explicit MemoryReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(char* buf, size_t n) override {
      size_t k = std::min(n, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    std::string data_;
    size_t pos_ = 0;
  };

  // Hands the worker what the strand has read ahead: called on a worker
  // thread only.
  class StreamReader : public BodyReader {
   public:
    explicit StreamReader(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    Result<size_t> read(char* buf, size_t n) override { return session_->takeAhead(buf, n); }

   private:
    std::shared_ptr<Session> session_;
  };

  Result<size_t> takeAhead(char* buf, size_t n) {
    auto self = this->shared_from_this();
    if (ahead_.start()) {
      asio::post(stream_.get_executor(),
                 [self] { self->sendContinueThen([self] { self->pumpBody(); }); });
    }
    ReadAhead::Taken t = ahead_.take(buf, n);
    if (t.resume) asio::post(stream_.get_executor(), [self] { self->pumpBody(); });
    if (t.end == ReadAhead::End::broken) {
      return fail("the request body was cut off or came too slowly");
    }
    return t.n;
  }

  // On the strand: reads the next piece of the body ahead of the worker,
  // until the body ends, the queue is full, or the reply is ready.
  void pumpBody() {
    if (replyWaiting_) return writeReply(std::move(*replyWaiting_));
    if (!ahead_.wantsMore()) return;
    auto piece = std::make_shared<std::unique_ptr<char[]>>(ahead_.buffer());
    pumping_ = true;
    auto self = this->shared_from_this();
    readBody(piece->get(), ReadAhead::kPiece, [self, piece](bool ok, size_t got) {
      self->pumping_ = false;
      if (!ok) {
        self->ahead_.finish(ReadAhead::End::broken);
      } else if (got == 0) {
        self->ahead_.finish(ReadAhead::End::complete);
      } else {
        self->ahead_.put(std::move(*piece), got);
      }
      if (self->replyWaiting_) return self->writeReply(std::move(*self->replyWaiting_));
      if (ok && got > 0) self->pumpBody();
    });
  }

  // Clients that ask before sending a body hear "go on" the first time the
  // body is wanted.
  template <class Next>
  void sendContinueThen(Next next) {
    if (!expectContinue_) return next();
    expectContinue_ = false;
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    lowest().expires_after(s_.limits.headDeadline);
    auto self = this->shared_from_this();
    bhttp::async_write(stream_, *interim,
                       [self, interim, next](beast::error_code ec, size_t n) mutable {
                         self->s_.bytesOut += static_cast<int64_t>(n);
                         if (ec) self->bodyBroken_ = true;
                         next();
                       });
  }

  // When the transfer must be over by, given what has moved so far: a grace
  // period plus the time the bytes would take at the minimum rate.
  Clock::time_point rateDeadline(int64_t bytesAfter) const {
    auto allowed = std::chrono::milliseconds(bytesAfter * 1000 / s_.limits.minBytesPerSecond);
    auto at = bodyStart_ + s_.limits.rateGrace + allowed;
    return std::max(at, Clock::now() + std::chrono::milliseconds(500));
  }

  // done(ok, bytes): bytes read into buf, 0 at the end of the body.
  void readBody(char* buf, size_t n, std::function<void(bool, size_t)> done) {
    if (bodyBroken_) return done(false, 0);
    if (parser_->is_done()) return done(true, 0);
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    // Beast reads only as much as the buffer has room for, at least 512
    // bytes; left at its size after the head, a large body came 512 bytes a
    // read, each a round through the read-ahead, at a few MB/s.
    if (buffer_.capacity() - buffer_.size() < n) buffer_.reserve(buffer_.size() + n);
    lowest().expires_at(rateDeadline(bodyBytes_ + static_cast<int64_t>(n)));
    auto self = this->shared_from_this();
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self, buf, n, done = std::move(done)](beast::error_code ec, size_t) mutable {
          if (ec == bhttp::error::need_buffer) ec = {};
          size_t got = n - self->parser_->get().body().size;
          self->parser_->get().body().data = nullptr;
          if (ec) {
            self->bodyBroken_ = true;
            return done(false, 0);
          }
          self->bodyBytes_ += static_cast<int64_t>(got);
          self->s_.bytesIn += static_cast<int64_t>(got);
          if (got == 0 && !self->parser_->is_done()) return self->readBody(buf, n, std::move(done));
          done(true, got);
        });
  }

  void prebuffer() {
    if (bodyBroken_) return finish();
    if (parser_->is_done()) {
      bodyReader_ = std::make_unique<MemoryReader>(std::move(prebuffered_));
      return dispatch();
    }
    size_t at = prebuffered_.size();
    prebuffered_.resize(at + kChunk);
    auto self = this->shared_from_this();
    readBody(prebuffered_.data() + at, kChunk, [self, at](bool ok, size_t got) {
      if (!ok) return self->finish();
      self->prebuffered_.resize(at + got);
      self->prebuffer();
    });
  }

  // ---- running the endpoint ----

  void dispatch() {
    request_.body = bodyReader_.get();
    auto self = this->shared_from_this();
    auto guard = asio::make_work_guard(s_.io);
    asio::post(s_.workers, [self, guard]() mutable {
      Response r;
      try {
        r = self->s_.handler(self->request_);
      } catch (const std::exception& e) {
        logLine(fmt::format("internal error: {}", e.what()));
        r = edgeRefusal(500, "internal", "the relay hit an internal problem; try again later");
      }
      asio::post(self->stream_.get_executor(), [self, r = std::move(r), guard]() mutable {
        self->writeReply(std::move(r));
      });
    });
  }

  // ---- replies ----

  void writeReply(Response r) {
    // A read ahead of the body still under way must end before the reply:
    // what follows may read the socket (drain, TLS shutdown, the next head).
    if (pumping_) {
      replyWaiting_.emplace(std::move(r));
      return;
    }
    replyWaiting_.reset();
    ahead_.stop();
    // A body the endpoint left unread cannot be told from the next request.
    if (parser_ && parser_->is_header_done() && !parser_->is_done()) r.close = true;
    if (bodyBroken_) r.close = true;
    if (r.close || s_.stopping) keepAlive_ = false;
    status_ = r.status;
    reply_ = std::move(r);

    auto fill = [&](auto& res) {
      res.result(static_cast<unsigned>(reply_.status));
      res.version(11);
      res.keep_alive(keepAlive_);
      if (!reply_.contentType.empty()) res.set(bhttp::field::content_type, reply_.contentType);
      for (const Header& h : reply_.headers) res.set(h.name, h.value);
    };
    bodyStart_ = Clock::now();
    if (reply_.file) {
      fileReply_.emplace();
      fill(*fileReply_);
      fileReply_->body().reset(std::exchange(reply_.file->fd, -1),
                               static_cast<uint64_t>(reply_.file->size));
      fileReply_->prepare_payload();
      if (request_.head) {
        // Never happens for downloads (refused above); kept safe anyway.
        fileReply_.reset();
        reportFile(false);
        return writeReply(edgeRefusal(405, "method_not_allowed", "use GET"));
      }
      fileSerializer_.emplace(*fileReply_);
      bodyBytes_ = 0;
      return writeFileChunk();
    }
    textReply_.emplace();
    fill(*textReply_);
    textReply_->body() = std::move(reply_.body);
    textReply_->prepare_payload();
    lowest().expires_at(rateDeadline(static_cast<int64_t>(textReply_->body().size())));
    auto self = this->shared_from_this();
    if (request_.head) {
      headReply_.emplace();
      fill(*headReply_);
      headReply_->content_length(textReply_->body().size());
      return bhttp::async_write(stream_, *headReply_, [self](beast::error_code ec, size_t n) {
        self->s_.bytesOut += static_cast<int64_t>(n);
        self->afterReply(ec);
      });
    }
    bhttp::async_write(stream_, *textReply_, [self](beast::error_code ec, size_t n) {
      self->s_.bytesOut += static_cast<int64_t>(n);
      self->afterReply(ec);
    });
  }

  void writeFileChunk() {
    lowest().expires_at(rateDeadline(bodyBytes_ + static_cast<int64_t>(FileChunkBody::kPiece)));
    auto self = this->shared_from_this();
    bhttp::async_write_some(stream_, *fileSerializer_,
                            [self](beast::error_code ec, size_t n) {
                              self->s_.bytesOut += static_cast<int64_t>(n);
                              if (ec) return self->afterReply(ec);
                              self->bodyBytes_ += static_cast<int64_t>(n);
                              if (!self->fileSerializer_->is_done()) return self->writeFileChunk();
                              // Every byte is with the client's connection now.
                              self->reportFile(true);
                              self->afterReply(ec);
                            });
  }

  // Tells the endpoint, once, whether its file reached the connection.
  void reportFile(bool delivered) {
    if (!reply_.file || !reply_.file->finished) return;
    auto step = std::move(reply_.file->finished);
    reply_.file->finished = nullptr;
    auto guard = asio::make_work_guard(s_.io);
    asio::post(s_.workers, [step = std::move(step), delivered, guard] { step(delivered); });
  }

  void afterReply(beast::error_code ec) {
    reportFile(false);
    logRequest(ec ? "cut off" : "");
    fileSerializer_.reset();
    fileReply_.reset();
    textReply_.reset();
    headReply_.reset();
    reply_ = Response{};
    bodyReader_.reset();
    if (ec || !keepAlive_ || s_.stopping) return finish();
    readHead();
  }

  void logRequest(std::string_view note) {
    if (!logged_) return;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    std::string line = fmt::format("{} {} {} {} {:.1f}ms", address_,
                                   request_.head ? "HEAD" : request_.method, request_.path,
                                   status_, ms);
    if (!note.empty()) line += fmt::format(" ({})", note);
    logLine(line);
  }

  void finish() {
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(1));
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](beast::error_code) { self->closeNow(); });
    } else {
      // A close with unread bytes sends a reset, which can destroy the reply
      // before the client reads it: say we are done, then read what is left
      // for a moment.
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      drain(0);
    }
  }

  void drain(size_t total) {
    constexpr size_t kDrainBytes = 1 << 20;
    if (total > kDrainBytes) return closeNow();
    if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 8192>>();
    lowest().expires_after(std::chrono::seconds(1));
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(*drainBuffer_),
                            [self, total](beast::error_code ec, size_t n) {
                              if (ec) return self->closeNow();
                              self->drain(total + n);
                            });
  }

  State& s_;
  std::optional<uint64_t> id_;
  Stream stream_;
  std::string address_;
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
  bool firstRequest_ = true;
  bool waitingForHead_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool bodyBroken_ = false;
  bool logged_ = true;
  int status_ = 0;
  Clock::time_point started_{}, bodyStart_{};
  int64_t bodyBytes_ = 0;

  Response reply_;
  std::optional<bhttp::response<bhttp::string_body>> textReply_;
  std::optional<bhttp::response<bhttp::empty_body>> headReply_;
  std::optional<bhttp::response<FileChunkBody>> fileReply_;
  std::optional<bhttp::response_serializer<FileChunkBody>> fileSerializer_;
};

}  // namespace

void Server::State::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto remote = socket.remote_endpoint(ignored);
      std::string address = ignored ? std::string("?") : remote.address().to_string();
      auto refusal = admit(*this, address);
      std::unique_ptr<Slot> slot;
      if (!refusal) slot = std::make_unique<Slot>(*this, address);
      size_t live = 0;
      {
        std::lock_guard lock(mu);
        live = sessions.size();
      }
      // Past twice the cap even the 503 is not worth a session.
      if (refusal && live > static_cast<size_t>(2 * limits.maxConnections)) {
        socket.close(ignored);
      } else if (tls) {
        auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls), address,
            std::move(slot), std::move(refusal));
        session->track();
        session->start();
      } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(
            *this, beast::tcp_stream(std::move(socket)), address, std::move(slot),
            std::move(refusal));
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
                                             Handler handler) {
  auto state = std::make_unique<State>(limits, std::move(handler));
  if (!listen.tlsCert.empty()) {
    state->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    state->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use,
                            ec);
    SSL_CTX_set_min_proto_version(state->tls->native_handle(), TLS1_2_VERSION);
    state->tls->use_certificate_chain_file(listen.tlsCert, ec);
    if (!ec) state->tls->use_private_key_file(listen.tlsKey, asio::ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(state->tls->native_handle()) != 1) {
      return fail("could not use --tls-cert {} and --tls-key {}: check that both are readable PEM "
                  "files and belong together",
                  listen.tlsCert, listen.tlsKey);
    }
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
  std::vector<std::thread> extra;
  for (int i = 1; i < s.limits.ioThreads; ++i) extra.emplace_back([&s] { s.io.run(); });
  s.io.run();
  for (auto& t : extra) t.join();
  // Endpoints still running finish before the relay's storage goes away.
  s.workers.join();
}

void Server::stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  asio::post(s.io, [&s] { s.onStop(); });
}

}  // namespace mervanto::relay::http
