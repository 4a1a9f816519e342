/*
 * Serves one HTTP request on a loopback port and records it raw. The constructor opens the
 * listener and hands it to a thread running serve(), which accepts one connection, fills head_ and
 * body_, and replies. Those strings carry no lock: head() and body() join the thread before
 * reading them.
 */
#include "net/raw_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace mervanto::test {

RawServer::RawServer(std::string replyJson) : reply_(std::move(replyJson)) {
  LoopbackListener l = listenOnLoopback();
  listener_ = l.fd;
  port_ = l.port;
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // On Linux this wakes a thread still blocked in accept, so the join below returns even when no
  // request came.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  if (thread_.joinable()) thread_.join();
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

const std::string& RawServer::head() {
  if (thread_.joinable()) thread_.join();
  return head_;
}

const std::string& RawServer::body() {
  head();
  return body_;
}

void RawServer::serve() {
  int conn = accept(listener_, nullptr, nullptr);
  if (conn < 0) return;
  std::string in;
  char buf[65536];
  size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      head_ = in.substr(0, end);
      size_t at = head_.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(head_.substr(at + 16));
      // With a 100-byte head and Content-Length 20, want is 100 + 4 + 20 = 124; without that
      // header reading stops after the blank line.
      want = end + 4 + length;
    }
  }
  if (want != std::string::npos) body_ = in.substr(head_.size() + 4);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
  (void)!write(conn, out.data(), out.size());
  close(conn);
}

}  // namespace mervanto::test
