// The hostile crowd of bench/relay_abuse: many loopback connections, each
// from a chosen 127.x.y.z source address, driven by one thread with poll().
// Each kind of connection is one way a single anonymous client can try to
// hurt the relay; when the relay ends a connection, it is opened again and
// the attack starts over, so the pressure lasts as long as the run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervanto::bench {

using Clock = std::chrono::steady_clock;

// A non-blocking loopback connection from source to 127.0.0.1:port.
inline int connectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

enum class Attack {
  idle,              // one request (GET, a JSON body or a chunked one), then silence
  slowHead,          // a request head one byte a second
  dripBody,          // a chunked JSON body, five bytes a second
  endlessExtension,  // a chunk-size line whose extension never ends
  endlessTrailer,    // a trailer field that never ends
  smuggle,           // Transfer-Encoding: gzip, with a second request as its "body"
  dribble,           // refused, then two bytes a second to keep the connection
};

class Crowd {
 public:
  explicit Crowd(int port) : port_(port) {}

  // Adds count connections of one kind, spread over sources 127.0.<block>.x
  // at perSource each. Safe only before run() or from its thread.
  void add(Attack kind, int count, int block, int perSource) {
    for (int i = 0; i < count; ++i) {
      Conn c;
      c.kind = kind;
      c.variant = i;
      c.source = "127.0." + std::to_string(block + i / (perSource * 250)) + "." +
                 std::to_string(1 + (i / perSource) % 250);
      open(c);
      conns_.push_back(std::move(c));
    }
  }

  // Runs until stop: the second wave (every kind but idle) joins once
  // startAttacks is set.
  void run(const std::atomic<bool>& startAttacks, const std::atomic<bool>& stop) {
    bool attacking = false;
    std::vector<pollfd> fds;
    while (!stop) {
      if (!attacking && startAttacks) {
        attacking = true;
        add(Attack::slowHead, 200, 10, 100);
        add(Attack::dripBody, 64, 20, 32);
        add(Attack::endlessExtension, 2, 30, 1);
        add(Attack::endlessTrailer, 2, 31, 1);
        add(Attack::smuggle, 1, 32, 1);
        add(Attack::dribble, 10, 33, 1);
      }
      fds.clear();
      for (auto& c : conns_) {
        // A connection the relay has half closed stays readable; only its
        // end (a reset, reported anyway) matters then.
        short events = c.halfClosed ? 0 : POLLIN;
        if (c.begun && (c.kind == Attack::endlessExtension || c.kind == Attack::endlessTrailer)) {
          events |= POLLOUT;
        }
        fds.push_back({c.fd, events, 0});
      }
      ::poll(fds.data(), fds.size(), 50);
      auto now = Clock::now();
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          if (!readFrom(c)) {
            ended(c, now);
            continue;
          }
        }
        if (fds[i].revents & POLLOUT) flood(c);
        if (now >= c.next) step(c, now);
      }
    }
    for (auto& c : conns_) ::close(c.fd);
  }

  // What was seen, read once the crowd has stopped (or, for idleAnswered,
  // while it runs).
  std::atomic<int> idleAnswered{0};
  int64_t reconnects = 0;
  int64_t refusedLines = 0;       // 431s to endless chunk lines and trailers
  int64_t largestFlood = 0;       // bytes one endless line got in before its end
  int64_t smuggledAnswers = 0;    // replies to a request hidden in a body
  int64_t dribblesEnded = 0;
  double longestDribbleHold = 0;  // seconds from the refusal to the close

 private:
  struct Conn {
    int fd = -1;
    Attack kind = Attack::idle;
    int variant = 0;
    std::string source;
    size_t sent = 0;          // of the slow head, or of an endless line
    int replies = 0;          // on this connection
    bool begun = false;       // its attack has started
    bool halfClosed = false;  // the relay said it is done, and may still read
    std::string tail;         // the last bytes read, to find replies split across reads
    Clock::time_point next{}, refusedAt{};
  };

  static std::string chunkedHead() {
    return "POST /api/auth/challenge HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n";
  }

  static std::string slowHead() {
    return "GET /api/info HTTP/1.1\r\nHost: relay\r\nX-Padding: " + std::string(4000, 'p') +
           "\r\n\r\n";
  }

  static std::string idleRequest(int variant) {
    const std::string json = R"({"email":"idle@example.com"})";
    switch (variant % 3) {
      case 0:
        return "GET /api/info HTTP/1.1\r\nHost: relay\r\n\r\n";
      case 1:
        return "POST /api/auth/challenge HTTP/1.1\r\nHost: relay\r\nContent-Type: "
               "application/json\r\nContent-Length: " +
               std::to_string(json.size()) + "\r\n\r\n" + json;
      default: {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", json.size());
        return chunkedHead() + size + json + "\r\n0\r\n\r\n";
      }
    }
  }

  void send(Conn& c, std::string_view bytes) {
    (void)!::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The start of each attack, on a fresh connection.
  void open(Conn& c) {
    c.fd = connectFrom(c.source, port_);
    c.sent = 0;
    c.replies = 0;
    c.begun = c.halfClosed = false;
    c.tail.clear();
    c.refusedAt = {};
    c.next = Clock::now() + std::chrono::milliseconds(100);  // once connected
  }

  void started(Conn& c) {
    switch (c.kind) {
      case Attack::idle:
        send(c, idleRequest(c.variant));
        break;
      case Attack::dripBody:
        send(c, chunkedHead() + "9\r\n{\"email\":\r\n");
        break;
      case Attack::endlessExtension:
        send(c, chunkedHead() + "1;a=");
        break;
      case Attack::endlessTrailer:
        send(c, chunkedHead() + "5\r\nhello\r\n0\r\nX-Trailer: ");
        break;
      case Attack::smuggle:
        send(c, "POST /api/auth/challenge HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: gzip\r\n\r\n"
                "GET /api/info HTTP/1.1\r\nHost: relay\r\n\r\n");
        break;
      case Attack::dribble:
        send(c, "POST /api/auth/challenge HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: gzip\r\n\r\n");
        break;
      case Attack::slowHead:
        break;
    }
  }

  // What each attack does on its clock.
  void step(Conn& c, Clock::time_point now) {
    using std::chrono::milliseconds;
    if (!c.begun) {
      c.begun = true;
      started(c);
      if (c.kind != Attack::slowHead) {
        c.next = c.kind == Attack::idle || c.kind == Attack::smuggle ? Clock::time_point::max()
                                                                     : now + milliseconds(1000);
        return;
      }
    }
    switch (c.kind) {
      case Attack::slowHead: {
        static const std::string head = slowHead();
        if (c.sent < head.size() && ::send(c.fd, head.data() + c.sent, 1, MSG_NOSIGNAL) == 1) {
          ++c.sent;
        }
        c.next = now + milliseconds(1000);
        break;
      }
      case Attack::dripBody:
        send(c, "5\r\n     \r\n");
        c.next = now + milliseconds(1000);
        break;
      case Attack::dribble:
        if (c.replies > 0 && ::send(c.fd, "x", 1, MSG_NOSIGNAL) != 1) return ended(c, now);
        c.next = now + milliseconds(500);
        break;
      default:
        c.next = Clock::time_point::max();
    }
  }

  // Writes as much of an endless line as the socket takes.
  void flood(Conn& c) {
    static const std::string block(64 * 1024, 'x');
    ssize_t n = ::send(c.fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) c.sent += static_cast<size_t>(n);
  }

  // Reads what came and counts the replies in it; false once the relay
  // has ended the connection.
  bool readFrom(Conn& c) {
    if (c.halfClosed) return false;  // polled for nothing more than its end
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n == 0 && c.kind == Attack::dribble && c.replies > 0) {
      c.halfClosed = true;  // refused; the dribbling goes on until the relay lets go
      return true;
    }
    if (n <= 0) return false;
    std::string seen = c.tail + std::string(buf, static_cast<size_t>(n));
    for (size_t at = seen.find("HTTP/1.1 "); at != std::string::npos;
         at = seen.find("HTTP/1.1 ", at + 1)) {
      if (at + 9 <= c.tail.size()) continue;  // counted with the read before
      ++c.replies;
      std::string status = seen.substr(at + 9, 3);
      if (c.kind == Attack::idle && c.replies == 1) ++idleAnswered;
      if ((c.kind == Attack::endlessExtension || c.kind == Attack::endlessTrailer) &&
          status == "431") {
        ++refusedLines;
        largestFlood = std::max(largestFlood, static_cast<int64_t>(c.sent));
      }
      if (c.kind == Attack::smuggle && c.replies > 1) ++smuggledAnswers;
      if (c.kind == Attack::dribble && c.replies == 1) c.refusedAt = Clock::now();
    }
    c.tail = seen.substr(seen.size() > 12 ? seen.size() - 12 : 0);
    return true;
  }

  void ended(Conn& c, Clock::time_point now) {
    ::close(c.fd);
    ++reconnects;
    if (c.kind == Attack::dribble && c.refusedAt != Clock::time_point{}) {
      ++dribblesEnded;
      longestDribbleHold =
          std::max(longestDribbleHold, std::chrono::duration<double>(now - c.refusedAt).count());
    }
    open(c);
    // An idle connection the relay ended at its idle deadline makes its one
    // request again; the smuggler waits a moment before its next try.
    if (c.kind == Attack::smuggle) c.next = now + std::chrono::milliseconds(500);
  }

  int port_;
  std::vector<Conn> conns_;
};

}  // namespace mervanto::bench
