#pragma once
// An HTTP (or HTTPS) server on a free loopback port, run on its own thread
// for the length of one test. Routes are added to `http` before start().
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace mervanto::test {

class TestServer {
 public:
  TestServer();  // plain HTTP
  explicit TestServer(std::unique_ptr<httplib::Server> server);  // e.g. an SSLServer
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds, starts serving and waits until requests are accepted.
  void start();
  // "http://127.0.0.1:PORT" (https for a TLS server).
  std::string url() const;
  int port() const { return port_; }

  httplib::Server& http;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace mervanto::test
