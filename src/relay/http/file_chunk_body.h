// A Beast body that serves an open file in large pieces.
//
// Beast's own file body reads through a fixed 4 KiB buffer, so a 100 MiB
// download became 25,600 reads, writes and completion handlers, and the relay
// topped out near 250 MB/s on loopback. This one reads kPiece bytes at a
// time into a buffer that exists only while a file reply is being written.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

namespace mervanto::relay::http {

struct FileChunkBody {
  // Large enough that a fast client costs few system calls, small enough that
  // many slow downloads at once stay cheap.
  static constexpr size_t kPiece = 256 * 1024;

  class value_type {
   public:
    value_type() = default;
    value_type(value_type&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
      }
      return *this;
    }
    ~value_type() { close(); }

    // Takes ownership of `fd`, whose next `size` bytes are the body.
    void reset(int fd, uint64_t size) {
      close();
      fd_ = fd;
      size_ = size;
    }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

   private:
    void close() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    int fd_ = -1;
    uint64_t size_ = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body)
        : body_(body), left_(body.size()) {}

    // The buffer comes with the first piece: the session writes only the
    // head through this writer and sends the file itself.
    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (left_ == 0) return boost::none;
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kPiece);
      size_t want = left_ < kPiece ? static_cast<size_t>(left_) : kPiece;
      ssize_t got;
      do {
        got = ::read(body_.fd(), buffer_.get(), want);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (got == 0) {
        // The file is shorter than its reply said: never send a short body
        // that looks complete.
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      left_ -= static_cast<uint64_t>(got);
      return std::make_pair(const_buffers_type(buffer_.get(), static_cast<size_t>(got)), left_ > 0);
    }

   private:
    value_type& body_;
    uint64_t left_;
    std::unique_ptr<char[]> buffer_;
  };
};

}  // namespace mervanto::relay::http
