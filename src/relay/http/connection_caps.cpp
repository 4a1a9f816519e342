/*
 * Counts open connections under the state's mutex: admit() raises the counts and the returned Slot
 * lowers them when destroyed.
 */
#include "relay/http/connection_caps.h"

#include "core/ip.h"

namespace mervanto::relay::http {

Slot::~Slot() {
  std::lock_guard lock(s_.mu);
  --s_.connections;
  if (address_.empty()) return;
  // Dropping a key at zero keeps the map no larger than the set of connected clients.
  if (--s_.perAddress[address_] <= 0) s_.perAddress.erase(address_);
}

Admission admit(Server::State& s, const std::string& address) {
  std::string counted = s.trustedProxies.trusts(address) ? std::string() : clientKey(address);
  std::lock_guard lock(s.mu);
  if (s.connections >= s.limits.maxConnections) return {nullptr, "the relay is busy; try again shortly"};
  if (!counted.empty()) {
    int& mine = s.perAddress[counted];
    if (mine >= s.limits.maxPerAddress) {
      // The lookup inserted a zero for a new key, which a refusal must not leave behind.
      if (mine == 0) s.perAddress.erase(counted);
      return {nullptr, "too many connections from your address; try again shortly"};
    }
    ++mine;
  }
  ++s.connections;
  return {std::make_unique<Slot>(s, counted), std::nullopt};
}

}  // namespace mervanto::relay::http
