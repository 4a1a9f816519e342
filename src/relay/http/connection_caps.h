#pragma once
// The caps on open connections, in all and from one client address: a
// connection takes a place when it is accepted (or, with the PROXY
// protocol, once its header has named the client) and frees it when it ends.
// Clients are counted by clientKey(), so an IPv6 client cannot escape the
// cap by moving through its /64, nor an IPv4 one by writing its address
// IPv4-mapped.
#include <memory>
#include <optional>
#include <string>

#include "relay/http/server_state.h"

namespace mervanto::relay::http {

// One counted connection; frees its place when it goes. An empty key counts
// only toward the cap on all connections.
class Slot {
 public:
  Slot(Server::State& s, std::string key) : s_(s), address_(std::move(key)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Server::State& s_;
  std::string address_;
};

struct Admission {
  std::unique_ptr<Slot> slot;          // the place taken, or
  std::optional<std::string> refusal;  // why there is none
};

// Takes a place for a connection from address. A trusted proxy's
// connections carry many clients, so they count only in all.
Admission admit(Server::State& s, const std::string& address);

}  // namespace mervanto::relay::http
