#include "relay/http/connection_caps.h"

namespace mervanto::relay::http {

Slot::~Slot() {
  std::lock_guard lock(s_.mu);
  --s_.connections;
  if (address_.empty()) return;
  if (--s_.perAddress[address_] <= 0) s_.perAddress.erase(address_);
}

std::optional<std::string> admit(Server::State& s, const std::string& address) {
  std::lock_guard lock(s.mu);
  if (s.connections >= s.limits.maxConnections) return "the relay is busy; try again shortly";
  if (address.empty()) {
    ++s.connections;
    return std::nullopt;
  }
  int& mine = s.perAddress[address];
  if (mine >= s.limits.maxPerAddress) {
    if (mine == 0) s.perAddress.erase(address);
    return "too many connections from your address; try again shortly";
  }
  ++mine;
  ++s.connections;
  return std::nullopt;
}

}  // namespace mervanto::relay::http
