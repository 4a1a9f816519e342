// The hand-over between a session's strand and the worker pool: the
// endpoint runs on a worker and its reply comes back to the strand; a file
// reply's last step runs on the strand once the connection is done with it.
// A work guard keeps the session's I/O context running while a worker
// holds the session.
#include "relay/http/session.h"
#include "relay/log.h"

namespace mervanto::relay::http {

template <class Stream>
void Session<Stream>::dispatch() {
  request_.body = bodyReader_.get();
  auto self = this->shared_from_this();
  auto guard = asio::make_work_guard(stream_.get_executor());
  asio::post(s_.workers, [self, guard]() mutable {
    Response r;
    try {
      r = self->s_.handler(self->request_);
    } catch (const std::exception& e) {
      logLine(fmt::format("internal error: {}", e.what()));
      r = edgeRefusal(500, "internal", "the relay hit an internal problem; try again later");
    }
    asio::post(self->stream_.get_executor(),
               [self, r = std::move(r), guard]() mutable { self->writeReply(std::move(r)); });
  });
}

template <class Stream>
void Session<Stream>::reportFile(bool delivered) {
  std::function<void(bool)>* finished = reply_.file     ? &reply_.file->finished
                                        : reply_.stream ? &reply_.stream->finished
                                                        : nullptr;
  if (!finished || !*finished) return;
  auto step = std::move(*finished);
  *finished = nullptr;
  step(delivered);
}

// What this file defines, for both kinds of connection.
template void Session<PlainStream>::dispatch();
template void Session<PlainStream>::reportFile(bool);
template void Session<TlsStream>::dispatch();
template void Session<TlsStream>::reportFile(bool);

}  // namespace mervanto::relay::http
