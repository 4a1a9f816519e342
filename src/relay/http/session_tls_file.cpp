// A stored file sent over TLS: read in pieces and encrypted by OpenSSL
// straight into the socket. The TLS layer would hand each 16 KiB record
// through its buffer pair (one more copy) and write it with an operation of
// its own; here one SSL_write takes a whole piece, and the session waits
// for room in the socket only when it is full, under the same rate rule as
// sendfile.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "relay/http/session.h"

namespace mervanto::relay::http {

DirectTlsWrites::DirectTlsWrites(SSL* ssl, int socket) : ssl_(ssl), pair_(SSL_get_wbio(ssl)) {
  // The pair stays the reading side; this keeps it alive as the writing one
  // until it comes back.
  BIO_up_ref(pair_);
  SSL_set0_wbio(ssl_, BIO_new_socket(socket, BIO_NOCLOSE));
}

DirectTlsWrites::~DirectTlsWrites() { SSL_set0_wbio(ssl_, pair_); }

template <class Stream>
void Session<Stream>::endDirectTls() {
  directTls_.reset();
  pieceAt_ = pieceLen_ = 0;
}

template <class Stream>
void Session<Stream>::sendTlsFileBody() {
  if constexpr (kTls) {
    const auto& body = fileReply_->body();
    const int64_t size = static_cast<int64_t>(body.size());
    auto& socket = lowest().socket();
    if (!directTls_) {
      // The head is out: the pair holds nothing more to write.
      beast::error_code ec;
      socket.native_non_blocking(true, ec);
      if (ec) return afterReply(ec);
      lowest().expires_never();
      directTls_ =
          std::make_unique<DirectTlsWrites>(stream_.native_handle(), socket.native_handle());
    }
    // Small enough that a client at the minimum rate takes one well within
    // the stall limit.
    const auto stall = std::chrono::duration_cast<std::chrono::seconds>(s_.limits.stallLimit);
    const size_t piece = static_cast<size_t>(std::clamp<int64_t>(
        s_.limits.minBytesPerSecond * stall.count() / 4, 16 << 10, FileChunkBody::kPiece));
    if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(FileChunkBody::kPiece);
    SSL* ssl = stream_.native_handle();
    for (int64_t turn = 0; bodyBytes_ < size;) {
      if (turn >= kSendTurn) {
        auto self = this->shared_from_this();
        return asio::post(stream_.get_executor(), [self] { self->sendTlsFileBody(); });
      }
      if (pieceAt_ == pieceLen_) {
        size_t want = static_cast<size_t>(std::min<int64_t>(size - bodyBytes_, piece));
        ssize_t got;
        do got = ::pread(body.fd(), piece_.get(), want, static_cast<off_t>(bodyBytes_));
        while (got < 0 && errno == EINTR);
        if (got < 0) return afterReply(beast::error_code(errno, boost::system::system_category()));
        // The file is shorter than its reply said: never end a short body as
        // if it were complete.
        if (got == 0) return afterReply(bhttp::error::short_read);
        pieceAt_ = 0;
        pieceLen_ = static_cast<size_t>(got);
      }
      ERR_clear_error();
      // After a full socket, the same bytes again, as OpenSSL requires.
      const int n = SSL_write(ssl, piece_.get() + pieceAt_, static_cast<int>(pieceLen_ - pieceAt_));
      if (n > 0) {
        pieceAt_ += static_cast<size_t>(n);
        bodyBytes_ += n;
        turn += n;
        countOut(static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_WRITE) return waitToSendFile();
      // The connection failed, or the peer wants something of the TLS layer
      // in the middle of the body: the reply ends here.
      return afterReply(asio::error::connection_reset);
    }
    // Every byte is with the client's connection now.
    endDirectTls();
    reportFile(true);
    afterReply({});
  }
}

// What this file defines, for both kinds of connection (plain ones send
// files by sendfile and never start this).
#define MERVANTO_SESSION_TLS_FILE(S)        \
  template void Session<S>::endDirectTls(); \
  template void Session<S>::sendTlsFileBody();
MERVANTO_SESSION_TLS_FILE(PlainStream)
MERVANTO_SESSION_TLS_FILE(TlsStream)
#undef MERVANTO_SESSION_TLS_FILE

}  // namespace mervanto::relay::http
