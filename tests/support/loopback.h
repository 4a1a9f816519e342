#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for test
// servers that speak a protocol by hand; and whether a server has come up.

namespace mervanto::test {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Throws when no socket can be made to listen.
LoopbackListener listenOnLoopback();

// True when something accepts connections on 127.0.0.1:port.
bool acceptingOnLoopback(int port);

}  // namespace mervanto::test
