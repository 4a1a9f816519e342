/*
 * Runs an httplib server on its own thread between start() and the destructor. start() binds
 * first, so port_ is known before the thread begins to listen, then polls until the server reports
 * that it is running. The destructor stops the server before joining, since the thread stays
 * inside listen_after_bind() until then.
 */
#include "net/test_server.h"

#include <chrono>
#include <stdexcept>

namespace mervanto::test {

TestServer::TestServer() : TestServer(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(std::unique_ptr<httplib::Server> server)
    : http(*server), server_(std::move(server)),
      tls_(dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr) {}

TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 rounds of 2 ms, about a second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string TestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace mervanto::test
