#pragma once
// The caps on open connections, in all and from one client address: a
// connection takes a place when it is accepted and frees it when it ends.
#include <optional>
#include <string>

#include "relay/http/server_state.h"

namespace mervanto::relay::http {

// One counted connection; frees its place when it goes.
class Slot {
 public:
  Slot(Server::State& s, std::string address) : s_(s), address_(std::move(address)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Server::State& s_;
  std::string address_;
};

// Takes a place for a connection from address, or says why there is none.
// An empty address counts only toward the cap on all connections.
std::optional<std::string> admit(Server::State& s, const std::string& address);

}  // namespace mervanto::relay::http
