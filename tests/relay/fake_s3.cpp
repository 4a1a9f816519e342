/*
 * Answers HTTP requests on loopback with the bytes a script chooses, and then keeps the
 * connection, cuts it or goes silent. One thread accepts connections and hands each to a thread of
 * its own, which reads a request, calls the script and sends the result. Scripts can therefore run
 * on several threads at once and must guard what they share. The lists of connections and threads
 * are filled under a mutex, and the destructor relies on a strict order to empty them.
 */
#include "fake_s3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mervanto::relay::test {

FakeS3::FakeS3(std::function<FakeReply(const std::string&, const std::string&)> script)
    : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one; getsockname then reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the fake S3 service could not listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listener ends the wait in accept4. The flag also catches
      // a connection that slipped in just before, which is closed here without being served.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // The connection is listed before its thread starts, so the destructor can wake any thread
      // that exists.
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeS3::~FakeS3() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined first, so that no connection or thread can be added while the lists are emptied below.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in recv or send, which would otherwise never be joined. The
    // descriptors are closed only after the joins, so that no number is reused while a thread
    // still holds it.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : conns_) ::close(fd);
}

FakeReply FakeS3::reply(int status, const std::string& body, FakeReply::Then then) {
  return FakeReply{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   then};
}

void FakeS3::serve(int fd) {
  std::string in;
  char buf[65536];
  for (;;) {
    // One request: its head, then as much body as it declares.
    size_t end;
    // Searches what is already buffered before receiving more, since bytes of the next request may
    // have come with the last one.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end + 2);  // each line ends in CRLF
    in.erase(0, end + 4);
    size_t length = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (at >= head.size()) break;
      std::string line = head.substr(at, head.find("\r\n", at) - at);
      if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        length = std::stoul(line.substr(15));
      }
    }
    // Such a client holds its body back until it is told to go on, so without this both sides
    // would wait.
    if (length > 0 && strcasestr(head.c_str(), "\r\nexpect: 100-continue\r\n")) {
      const char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(fd, go, sizeof go - 1, MSG_NOSIGNAL) <= 0) return;
    }
    while (in.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    in.erase(0, length);
    ++requests_;
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    // In "HEAD /bucket HTTP/1.1" the method has 4 characters and the last space is at 12, so the
    // target is the 12 - 4 - 1 = 7 characters from position 5.
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    FakeReply r = script_(method, target);
    if (r.then == FakeReply::Then::hang && r.bytes.empty()) {
      // Silent: wait for the test to end (or the client to give up).
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    size_t off = 0;
    while (off < r.bytes.size()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into an error instead of a signal that would end the test process.
      ssize_t n = ::send(fd, r.bytes.data() + off, r.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    if (r.then == FakeReply::Then::close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (r.then == FakeReply::Then::hang) {
      // The part already sent stays unfinished while the connection is held open, until the client
      // gives up or the destructor shuts it down.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
  }
}

}  // namespace mervanto::relay::test
