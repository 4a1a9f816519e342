// The request body of a session: a small one with a declared length is read
// whole before the endpoint runs, a larger one is streamed to the worker
// through the read-ahead, each read under the minimum-rate deadline.
#include <cstring>

#include "relay/http/session.h"

namespace mervanto::relay::http {
namespace {

// Bodies up to this size with a declared length are read before the endpoint
// runs: every JSON request fits.
constexpr int64_t kPrebufferBytes = 1 << 20;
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

template <class Stream>
void Session<Stream>::prebuffer() {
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

// What this file defines, for both kinds of connection.
#define MERVANTO_SESSION_BODY(S)                                                     \
  template void Session<S>::takeBody();                                              \
  template Result<size_t> Session<S>::takeAhead(char*, size_t);                      \
  template void Session<S>::pumpBody();                                              \
  template void Session<S>::readBody(char*, size_t, std::function<void(bool, size_t)>); \
  template void Session<S>::prebuffer();
MERVANTO_SESSION_BODY(PlainStream)
MERVANTO_SESSION_BODY(TlsStream)
#undef MERVANTO_SESSION_BODY

}  // namespace mervanto::relay::http
