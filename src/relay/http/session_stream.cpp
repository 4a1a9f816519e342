// A streamed reply: a body the endpoint can only pull (a blob in an object
// store), read on a worker because a read may wait on the network, and
// written on the strand under the minimum-rate deadline. Two pieces take
// turns, so the next piece is being read while this one is written. The
// head goes out with the first piece: a store that fails before then gets
// the client a 503 to retry, not a cut-off 200. A failure after it cuts the
// connection short of the announced length, so the client knows.
#include "relay/http/session.h"
#include "relay/log.h"

namespace mervanto::relay::http {

template <class Stream>
void Session<Stream>::startStream() {
  if (request_.head) {
    // Never happens for downloads (refused above); kept safe anyway.
    streamReply_.reset();
    reportFile(false);
    return writeReply(edgeRefusal(405, "method_not_allowed", "use GET"));
  }
  streamState_.emplace();
  for (auto& p : streamState_->pieces) p = std::make_unique<char[]>(StreamState::kPiece);
  streamReply_->body().data = nullptr;
  streamReply_->body().size = 0;
  streamReply_->body().more = reply_.stream->size > 0;
  streamSerializer_.emplace(*streamReply_);
  bodyBytes_ = 0;
  if (reply_.stream->size == 0) {
    // Only the head to write.
    streamState_->writing = 0;
    auto self = this->shared_from_this();
    lowest().expires_at(rateDeadline(0));
    return bhttp::async_write(stream_, *streamSerializer_,
                              [self](beast::error_code ec, size_t n) {
                                self->onStreamWritten(0, ec, n);
                              });
  }
  pumpStream();
}

template <class Stream>
void Session<Stream>::pumpStream() {
  StreamState& st = *streamState_;
  const int64_t size = reply_.stream->size;
  int r = st.readInto;
  if (st.reading < 0 && st.asked < size && st.filled[r] == 0 && st.writing != r) {
    st.reading = r;
    size_t want = static_cast<size_t>(std::min<int64_t>(StreamState::kPiece, size - st.asked));
    st.asked += static_cast<int64_t>(want);
    char* into = st.pieces[r].get();
    auto body = reply_.stream;
    auto self = this->shared_from_this();
    auto guard = asio::make_work_guard(stream_.get_executor());
    asio::post(s_.workers, [self, body, into, want, r, guard]() mutable {
      Result<size_t> got = size_t{0};
      size_t have = 0;
      while (have < want) {
        auto n = body->read(into + have, want - have);
        if (!n) {
          got = fail(n.error());
          break;
        }
        if (*n == 0) {
          got = fail("the stored file ended {} bytes early", want - have);
          break;
        }
        have += *n;
      }
      if (got) got = have;
      asio::post(self->stream_.get_executor(), [self, r, got = std::move(got), guard]() mutable {
        self->onStreamRead(r, std::move(got));
      });
    });
  }
  int w = st.next;
  if (st.writing < 0 && st.filled[w] > 0) {
    st.writing = w;
    auto& body = streamReply_->body();
    body.data = st.pieces[w].get();
    body.size = st.filled[w];
    body.more = st.written + static_cast<int64_t>(st.filled[w]) < size;
    lowest().expires_at(rateDeadline(bodyBytes_ + static_cast<int64_t>(st.filled[w])));
    auto self = this->shared_from_this();
    bhttp::async_write(stream_, *streamSerializer_, [self, w](beast::error_code ec, size_t n) {
      self->onStreamWritten(w, ec, n);
    });
  }
}

template <class Stream>
void Session<Stream>::onStreamRead(int piece, Result<size_t> got) {
  StreamState& st = *streamState_;
  st.reading = -1;
  if (!got) {
    logLine(fmt::format("{} {}: reading the stored file failed: {}", address_, request_.path,
                        got.error().message()));
    st.failed = true;
    return endFailedStream();
  }
  if (st.failed) return endFailedStream();
  st.filled[piece] = *got;
  st.readInto = 1 - piece;
  pumpStream();
}

template <class Stream>
void Session<Stream>::onStreamWritten(int piece, beast::error_code ec, size_t n) {
  countOut(n);
  StreamState& st = *streamState_;
  // The serializer stops for the next piece with need_buffer.
  if (ec == bhttp::error::need_buffer) ec = {};
  st.writing = -1;
  st.headSent = true;
  // A store that failed while this piece was being written: its later
  // bytes can't be trusted to follow on, so the reply ends here.
  if (ec || st.failed) {
    st.failed = true;
    return endFailedStream();
  }
  st.written += static_cast<int64_t>(st.filled[piece]);
  bodyBytes_ += static_cast<int64_t>(st.filled[piece]);
  st.filled[piece] = 0;
  st.next = 1 - piece;
  if (st.written == reply_.stream->size) {
    // Every byte is with the client's connection now.
    reportFile(true);
    return afterReply(ec);
  }
  pumpStream();
}

template <class Stream>
void Session<Stream>::endFailedStream() {
  StreamState& st = *streamState_;
  if (st.reading >= 0 || st.writing >= 0) return;  // its completion comes back here
  if (!st.headSent) {
    // Nothing was sent yet: the client hears why and may try again.
    reportFile(false);
    streamSerializer_.reset();
    streamReply_.reset();
    streamState_.reset();
    // The same answer as the endpoints give when the store is out of reach.
    Response r = edgeRefusal(503, "unavailable",
                             "the relay cannot reach its file storage right now; try again "
                             "shortly");
    r.setHeader("Retry-After", "5");
    return writeReply(std::move(r));
  }
  afterReply(beast::error_code(asio::error::connection_aborted));
}

// What this file defines, for both kinds of connection.
#define MERVANTO_SESSION_STREAM(S)                                     \
  template void Session<S>::startStream();                             \
  template void Session<S>::pumpStream();                              \
  template void Session<S>::onStreamRead(int, Result<size_t>);         \
  template void Session<S>::onStreamWritten(int, beast::error_code, size_t); \
  template void Session<S>::endFailedStream();
MERVANTO_SESSION_STREAM(PlainStream)
MERVANTO_SESSION_STREAM(TlsStream)
#undef MERVANTO_SESSION_STREAM

}  // namespace mervanto::relay::http
