/*
 * Drives one blocking IPv4 socket by hand, so that a test decides every byte sent and sees how the
 * relay answers or hangs up. Received bytes gather in pending_, from which readHead() and
 * readReply() cut one reply each; whatever came after it stays for the next call. closedWithin()
 * discards what it receives, so read any wanted reply first. Nothing is locked: sendFill() may run
 * in one thread beside a read in another because it leaves pending_ alone.
 */
#include "http/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace mervanto::relay::test {

RawConnection::RawConnection(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{}, target{};
  source.sin_family = target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};  // a relay that never answers fails the test, not hangs it
  // Binding before connecting sets the source address the relay sees; the source port stays zero,
  // so the system picks one.
  if (fd_ < 0 || ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    // A destructor does not run for an object whose constructor threw, so the socket is closed
    // here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("could not connect from " + from + " to port " + std::to_string(port));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t RawConnection::sendFill(char fill, size_t total, std::chrono::milliseconds deadline) {
  const std::string block(64 * 1024, fill);
  auto until = std::chrono::steady_clock::now() + deadline;
  size_t sent = 0;
  while (sent < total) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (p.revents & (POLLERR | POLLHUP))) {
      break;
    }
    ssize_t n = ::send(fd_, block.data(), std::min(block.size(), total - sent),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    // The socket buffer may be full again despite the poll; going round waits anew under the same
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

bool RawConnection::fill() {
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Also false when the ten-second receive timeout runs out.
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::readHead() {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, head.size());
  return head;
}

std::string RawConnection::readReply() {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  size_t length = 0;
  auto at = pending_.find("\r\nContent-Length: ");
  // 18 is the length of the searched text, line break included. A match past the end of the head
  // belongs to a body or a later reply and is ignored, leaving the length 0.
  if (at != std::string::npos && at < end) length = std::strtoul(pending_.c_str() + at + 18, nullptr, 10);
  while (pending_.size() < end + 4 + length) {
    if (!fill()) return {};
  }
  std::string reply = pending_.substr(0, end + 4 + length);
  pending_.erase(0, reply.size());
  return reply;
}

bool RawConnection::closedWithin(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Data still arriving is dropped and the wait goes on, since a close shows only after it.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;  // end or reset
  }
}

std::string healthRequest(std::string_view extraHeaders) {
  return "GET /healthz HTTP/1.1\r\nHost: relay.test\r\n" + std::string(extraHeaders) + "\r\n";
}

int replyStatus(std::string_view reply) {
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9.
  if (reply.size() < 12 || reply.substr(0, 5) != "HTTP/") return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

}  // namespace mervanto::relay::test
