#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for test
// servers that speak a protocol by hand; and whether a server has come up.
#include <sys/types.h>

#include <chrono>

namespace mervanto::test {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Throws when no socket can be made to listen.
LoopbackListener listenOnLoopback();

// True when something accepts connections on 127.0.0.1:port.
bool acceptingOnLoopback(int port);

// Polls, up to the deadline, until a server process just started accepts on
// 127.0.0.1:port (true) or ends first (false, and pid is reaped and set to
// -1); false with pid still running when the deadline passed.
bool awaitListening(int port, pid_t& pid, std::chrono::milliseconds deadline);

}  // namespace mervanto::test
