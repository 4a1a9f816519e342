#pragma once
// A TCP connection to a relay on loopback that sends exactly the bytes a
// test gives (a PROXY header, a forged X-Forwarded-For, a request cut
// short) from a chosen loopback source address, and reads one reply.
#include <chrono>
#include <string>
#include <string_view>

namespace mervanto::relay::test {

class RawConnection {
 public:
  // Connects from `from` (any 127.x.y.z address) to 127.0.0.1:port.
  explicit RawConnection(int port, const std::string& from = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Sends `total` bytes of `fill` for as long as the relay takes them, until
  // the deadline; gives how many went.
  size_t sendFill(char fill, size_t total, std::chrono::milliseconds deadline);
  // One HTTP reply (head and a Content-Length body); empty when the relay
  // closed the connection without one.
  std::string readReply();
  // The head of a reply alone, up to and with its blank line: all of a
  // reply to HEAD. Empty when the relay closed the connection first.
  std::string readHead();
  // True once the relay has closed the connection, within the deadline.
  bool closedWithin(std::chrono::milliseconds deadline);

 private:
  // Reads what has come into pending_; false once the relay closed.
  bool fill();

  int fd_ = -1;
  std::string pending_;
};

// A request for /healthz, the cheapest reply the relay gives.
std::string healthRequest(std::string_view extraHeaders = "");

// The status code of a reply ("HTTP/1.1 200 OK..." gives 200), 0 for none.
int replyStatus(std::string_view reply);

}  // namespace mervanto::relay::test
