// A session's reply: a text reply (or its head alone for HEAD) in one
// write, a file reply chunk by chunk under the minimum-rate deadline (over
// plain HTTP, by sendfile from the file to the socket; a streamed one in
// session_stream.cpp), then the request log line and the next request or the
// close.
#include <sys/sendfile.h>

#include "relay/http/session.h"
#include "relay/log.h"

namespace mervanto::relay::http {

template <class Stream>
void Session<Stream>::writeReply(Response r) {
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
    return writeFileHead();
  }
  if (reply_.stream) {
    streamReply_.emplace();
    fill(*streamReply_);
    streamReply_->content_length(static_cast<uint64_t>(reply_.stream->size));
    return startStream();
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
      self->countOut(n);
      self->afterReply(ec);
    });
  }
  bhttp::async_write(stream_, *textReply_, [self](beast::error_code ec, size_t n) {
    self->countOut(n);
    self->afterReply(ec);
  });
}

template <class Stream>
void Session<Stream>::writeFileHead() {
  lowest().expires_at(rateDeadline(0));
  auto self = this->shared_from_this();
  bhttp::async_write_header(stream_, *fileSerializer_, [self](beast::error_code ec, size_t n) {
    self->countOut(n);
    if (ec) return self->afterReply(ec);
    if constexpr (kTls) {
      self->sendTlsFileBody();
    } else {
      self->sendFileBody();
    }
  });
}

template <class Stream>
void Session<Stream>::sendFileBody() {
  const auto& body = fileReply_->body();
  const int64_t size = static_cast<int64_t>(body.size());
  auto& socket = lowest().socket();
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) return afterReply(ec);
  for (int64_t turn = 0; bodyBytes_ < size;) {
    if (turn >= kSendTurn) {
      auto self = this->shared_from_this();
      return asio::post(stream_.get_executor(), [self] { self->sendFileBody(); });
    }
    off_t at = static_cast<off_t>(bodyBytes_);
    size_t want = static_cast<size_t>(std::min<int64_t>(size - bodyBytes_, kSendTurn));
    ssize_t n = ::sendfile(socket.native_handle(), body.fd(), &at, want);
    if (n > 0) {
      bodyBytes_ += n;
      turn += n;
      countOut(static_cast<size_t>(n));
      continue;
    }
    // The file is shorter than its reply said: never end a short body as
    // if it were complete.
    if (n == 0) return afterReply(bhttp::error::short_read);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return waitToSendFile();
    return afterReply(beast::error_code(errno, boost::system::system_category()));
  }
  // Every byte is with the client's connection now.
  reportFile(true);
  afterReply({});
}

template <class Stream>
void Session<Stream>::waitToSendFile() {
  if (!sendDeadline_) sendDeadline_.emplace(stream_.get_executor());
  sendDeadline_->expires_at(rateDeadline(bodyBytes_ + static_cast<int64_t>(FileChunkBody::kPiece)));
  auto self = this->shared_from_this();
  sendDeadline_->async_wait([self](beast::error_code ec) {
    // Too slow: the wait below ends with an error, and the reply is cut.
    if (!ec) self->closeNow();
  });
  lowest().socket().async_wait(tcp::socket::wait_write, [self](beast::error_code ec) {
    self->sendDeadline_->cancel();
    if (ec) return self->afterReply(ec);
    if constexpr (kTls) {
      self->sendTlsFileBody();
    } else {
      self->sendFileBody();
    }
  });
}

template <class Stream>
void Session<Stream>::afterReply(beast::error_code ec) {
  if constexpr (kTls) endDirectTls();
  reportFile(false);
  recordRequest(ec ? "cut off" : "");
  fileSerializer_.reset();
  fileReply_.reset();
  streamSerializer_.reset();
  streamReply_.reset();
  streamState_.reset();
  piece_.reset();
  textReply_.reset();
  headReply_.reset();
  reply_ = Response{};
  releaseRequest();
  if (ec || !keepAlive_ || s_.stopping) return finish();
  readHead();
}

template <class Stream>
void Session<Stream>::releaseRequest() {
  bodyReader_.reset();
  ahead_.reset();
  std::string().swap(prebuffered_);
}

template <class Stream>
void Session<Stream>::recordRequest(std::string_view note) {
  // A connection refused before its head was read has no start of its own.
  double seconds = started_ == Clock::time_point{}
                       ? 0
                       : std::chrono::duration<double>(Clock::now() - started_).count();
  if (s_.observer) {
    s_.observer(Completed{reply_.routeMethod, reply_.routePattern, status_, seconds});
  }
  if (!logged_) return;
  // Before its head was read a request has only the connection's address.
  const std::string& client = request_.clientAddress.empty() ? address_ : request_.clientAddress;
  std::string agent = request_.header("User-Agent");
  relay::logRequest(RequestRecord{client, request_.head ? "HEAD" : request_.method, request_.path,
                                  status_, seconds * 1000, requestIn_, requestOut_, agent, note});
}

// What this file defines, for both kinds of connection.
#define MERVANTO_SESSION_REPLY(S)                            \
  template void Session<S>::writeReply(Response);            \
  template void Session<S>::writeFileHead();                 \
  template void Session<S>::sendFileBody();                  \
  template void Session<S>::waitToSendFile();                \
  template void Session<S>::afterReply(beast::error_code);   \
  template void Session<S>::recordRequest(std::string_view); \
  template void Session<S>::releaseRequest();
MERVANTO_SESSION_REPLY(PlainStream)
MERVANTO_SESSION_REPLY(TlsStream)
#undef MERVANTO_SESSION_REPLY

}  // namespace mervanto::relay::http
