#include "loopback_server.h"

#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>

namespace mervanto::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads from the connection into buf until it holds at least n bytes.
bool fill(SOCKET conn, std::string& buf, size_t n) {
  char piece[16384];
  while (buf.size() < n) {
    int got = recv(conn, piece, sizeof piece, 0);
    if (got <= 0) return false;
    buf.append(piece, static_cast<size_t>(got));
  }
  return true;
}

// Reads until buf holds `mark`; gives where it starts.
size_t fillUntil(SOCKET conn, std::string& buf, const std::string& mark, size_t from = 0) {
  for (;;) {
    if (size_t at = buf.find(mark, from); at != std::string::npos) return at;
    if (!fill(conn, buf, buf.size() + 1)) return std::string::npos;
  }
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::string text = lower(head);
  size_t at = text.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  size_t start = at + name.size() + 3;
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, bool readsBodies)
    : handler_(std::move(handler)), readsBodies_(readsBodies) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (listener_ == INVALID_SOCKET ||
      bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server could not listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  closesocket(listener_);  // ends the accept loop
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> LoopbackServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void LoopbackServer::serve() {
  for (;;) {
    SOCKET conn = accept(listener_, nullptr, nullptr);
    if (conn == INVALID_SOCKET) return;
    answer(conn);
    shutdown(conn, SD_BOTH);
    closesocket(conn);
  }
}

void LoopbackServer::answer(SOCKET conn) {
  std::string buf;
  size_t headEnd = fillUntil(conn, buf, "\r\n\r\n");
  if (headEnd == std::string::npos) return;
  SeenRequest req;
  req.head = buf.substr(0, headEnd);
  buf.erase(0, headEnd + 4);
  if (!readsBodies_) {
    // Nothing of the body is read.
  } else if (lower(headerValue(req.head, "Transfer-Encoding")) == "chunked") {
    req.chunked = true;
    for (;;) {
      size_t lineEnd = fillUntil(conn, buf, "\r\n");
      if (lineEnd == std::string::npos) return;
      size_t size = std::strtoul(buf.substr(0, lineEnd).c_str(), nullptr, 16);
      buf.erase(0, lineEnd + 2);
      if (!fill(conn, buf, size + 2)) return;
      req.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (std::string length = headerValue(req.head, "Content-Length"); !length.empty()) {
    size_t n = std::strtoul(length.c_str(), nullptr, 10);
    if (!fill(conn, buf, n)) return;
    req.body = buf.substr(0, n);
  }
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
  }
  std::string reply = handler_(req);
  for (size_t at = 0; at < reply.size();) {
    int sent = send(conn, reply.data() + at, static_cast<int>(reply.size() - at), 0);
    if (sent <= 0) return;
    at += static_cast<size_t>(sent);
  }
}

std::string replyWith(int status, const std::string& body,
                      const std::vector<std::string>& headers) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  for (const auto& h : headers) reply += h + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

}  // namespace mervanto::test
