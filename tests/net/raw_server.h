#pragma once
// A one-request HTTP server on a loopback port that keeps the request exactly
// as it arrived on the wire (request line, headers, body), for tests that
// check bytes a higher-level server would already have parsed away.
#include <string>
#include <thread>

namespace mervanto::test {

class RawServer {
 public:
  // Answers the one request with status 200 and this JSON body.
  explicit RawServer(std::string replyJson);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const;
  // Waits for the request to be answered, then gives its head (up to the
  // blank line, without it) and its body (Content-Length bytes).
  const std::string& head();
  const std::string& body();

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::string head_, body_;
  std::thread thread_;
};

}  // namespace mervanto::test
