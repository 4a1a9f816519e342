#pragma once
// A small HTTP/1.1 server on a free loopback port for the Windows tests of
// the HTTP client (cpp-httplib, which the Linux tests use, is packaged only
// as a Linux library). Each connection carries one request: the server keeps
// the request as it arrived (head as on the wire, body with any chunked
// framing taken off), answers with the bytes the test's handler gives, and
// closes the connection.
#include <winsock2.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mervanto::test {

struct SeenRequest {
  std::string head;  // request line and headers, up to (not with) the blank line
  std::string body;
  bool chunked = false;  // the body came in chunked framing
};

class LoopbackServer {
 public:
  // The handler gives the whole reply, status line to body; it may sleep.
  using Handler = std::function<std::string(const SeenRequest&)>;

  // Unless it reads bodies, it answers right after the request's head, as a
  // server refusing a body by its announced length does.
  explicit LoopbackServer(Handler handler, bool readsBodies = true);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  std::vector<SeenRequest> seen();

 private:
  void serve();
  void answer(SOCKET conn);

  Handler handler_;
  bool readsBodies_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// "HTTP/1.1 <status>" with these headers and the body, its length given.
std::string replyWith(int status, const std::string& body,
                      const std::vector<std::string>& headers = {});

}  // namespace mervanto::test
