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
  // One HTTP reply (head and a Content-Length body); empty when the relay
  // closed the connection without one.
  std::string readReply();
  // True once the relay has closed the connection, within the deadline.
  bool closedWithin(std::chrono::milliseconds deadline);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A request for /healthz, the cheapest reply the relay gives.
std::string healthRequest(std::string_view extraHeaders = "");

// The status code of a reply ("HTTP/1.1 200 OK..." gives 200), 0 for none.
int replyStatus(std::string_view reply);

}  // namespace mervanto::relay::test
