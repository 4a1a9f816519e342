#pragma once
// A stand-in for an S3 service that misbehaves on purpose: it answers each
// request with what the test's script says (a whole reply, part of one and
// then silence or a cut, or nothing at all). On loopback, on a free port.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mervanto::relay::test {

struct FakeReply {
  enum class Then { keepOpen, close, hang };
  std::string bytes;  // sent as they are: status line, headers and body
  Then then = Then::keepOpen;
};

class FakeS3 {
 public:
  // script gets the request's method and target ("HEAD /bucket").
  explicit FakeS3(std::function<FakeReply(const std::string& method, const std::string& target)> script);
  ~FakeS3();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

  static FakeReply reply(int status, const std::string& body = "",
                         FakeReply::Then then = FakeReply::Then::keepOpen);

 private:
  void serve(int fd);

  std::function<FakeReply(const std::string&, const std::string&)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace mervanto::relay::test
