// The request body of a session: the file upload's is streamed to the worker
// through the read-ahead (unless it is small and says so), every other one
// is read whole on the strand before the endpoint runs; each read is under
// the minimum-rate deadline.
#include <cstring>

#include "relay/http/session.h"

namespace mervanto::relay::http {
namespace {

// The most a body read before the endpoint runs may hold: every JSON
// request fits.
constexpr size_t kPrebufferBytes = 1 << 20;
// A body of unknown length is read in pieces that grow with it from
// kFirstPiece to kChunk, so that a small one costs little while it arrives.
constexpr size_t kFirstPiece = 4 * 1024;
constexpr size_t kChunk = 64 * 1024;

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

// Whether a body read failed on the client's framing (a bad chunk line, say)
// rather than on the connection.
bool framingFault(const beast::error_code& ec) {
  static const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  return ec.category() == httpErrors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

}  // namespace

// Hands the worker what the strand has read ahead: called on a worker
// thread only.
template <class Stream>
class Session<Stream>::StreamReader : public BodyReader {
 public:
  explicit StreamReader(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  Result<size_t> read(char* buf, size_t n) override { return session_->takeAhead(buf, n); }

 private:
  std::shared_ptr<Session> session_;
};

template <class Stream>
void Session<Stream>::takeBody() {
  if (parser_->is_done()) {
    bodyReader_ = std::make_unique<MemoryReader>(std::string());
    return dispatch();
  }
  bodyStart_ = Clock::now();
  bodyBytes_ = 0;
  auto length = parser_->content_length();
  bool small = length && *length <= kPrebufferBytes;
  bool streamed = !small && s_.streamsBody && s_.streamsBody(request_);
  if (!streamed) {
    if (length && !small) {
      return refuse(413, "too_large", "the request is too large for this relay");
    }
    prebuffered_.clear();
    if (length) prebuffered_.reserve(static_cast<size_t>(*length));
    return sendContinueThen([self = this->shared_from_this()] { self->prebuffer(); });
  }
  ahead_.reset();
  bodyReader_ = std::make_unique<StreamReader>(this->shared_from_this());
  dispatch();
  // A client that does not wait to hear "go on" is sending the body anyway:
  // reading it ahead while the endpoint checks the request saves a round
  // between the worker and the strand before the first byte.
  if (!expectContinue_ && ahead_.start()) pumpBody();
}

template <class Stream>
Result<size_t> Session<Stream>::takeAhead(char* buf, size_t n) {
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

template <class Stream>
void Session<Stream>::pumpBody() {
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

template <class Stream>
void Session<Stream>::readBody(char* buf, size_t n, std::function<void(bool, size_t)> done) {
  if (bodyBroken_) return done(false, 0);
  if (parser_->is_done()) return done(true, 0);
  auto& body = parser_->get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  // Beast reads only as much as the buffer has room for, at least 512
  // bytes; left at its size after the head, a large body came 512 bytes a
  // read, each a round through the read-ahead, at a few MB/s. Never past
  // the buffer's limit: reserve() would raise it.
  if (buffer_.capacity() - buffer_.size() < n) {
    buffer_.reserve(std::min(buffer_.size() + n, buffer_.max_size()));
  }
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
          self->bodyError_ = ec;
          return done(false, 0);
        }
        self->bodyBytes_ += static_cast<int64_t>(got);
        self->countIn(got);
        if (got == 0 && !self->parser_->is_done()) return self->readBody(buf, n, std::move(done));
        done(true, got);
      });
}

template <class Stream>
void Session<Stream>::prebuffer() {
  if (bodyBroken_) return prebufferFailed();
  if (parser_->is_done()) {
    bodyReader_ = std::make_unique<MemoryReader>(std::move(prebuffered_));
    return dispatch();
  }
  size_t at = prebuffered_.size();
  // Only a chunked body can run past the limit; one byte more tells.
  if (at > kPrebufferBytes) {
    return refuse(413, "too_large", "the request is too large for this relay");
  }
  auto length = parser_->content_length();
  size_t want = length ? std::min(kChunk, static_cast<size_t>(*length) - at)
                       : std::min({kChunk, std::max(kFirstPiece, at), kPrebufferBytes + 1 - at});
  prebuffered_.resize(at + want);
  auto self = this->shared_from_this();
  readBody(prebuffered_.data() + at, want, [self, at](bool ok, size_t got) {
    if (!ok) return self->prebufferFailed();
    self->prebuffered_.resize(at + got);
    self->prebuffer();
  });
}

template <class Stream>
void Session<Stream>::prebufferFailed() {
  keepAlive_ = false;
  const beast::error_code& ec = bodyError_;
  if (ec == bhttp::error::buffer_overflow) {
    return refuse(431, "headers_too_large",
                  "the request body's chunk lines or trailer are too large");
  }
  // Broken framing is worth a word; a client that went away or stalled is
  // not there to hear one.
  if (!framingFault(ec)) return finish();
  refuse(400, "bad_request", "the request body's chunked framing is not valid");
}

// What this file defines, for both kinds of connection.
#define MERVANTO_SESSION_BODY(S)                                                     \
  template void Session<S>::takeBody();                                              \
  template Result<size_t> Session<S>::takeAhead(char*, size_t);                      \
  template void Session<S>::pumpBody();                                              \
  template void Session<S>::readBody(char*, size_t, std::function<void(bool, size_t)>); \
  template void Session<S>::prebuffer();                                              \
  template void Session<S>::prebufferFailed();
MERVANTO_SESSION_BODY(PlainStream)
MERVANTO_SESSION_BODY(TlsStream)
#undef MERVANTO_SESSION_BODY

}  // namespace mervanto::relay::http
