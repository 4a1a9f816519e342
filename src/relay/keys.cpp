// Interim: refuses every key and signature until the OpenPGP key functions
// are on main. Fails closed.
#include "relay/keys.h"

namespace mervanto::relay {

Outcome<std::string> acceptAccountKey(const std::string&, const std::string&) {
  return refuse(503, "unavailable", "this relay cannot read keys yet");
}

bool signatureChecks(const std::string&, std::string_view, const std::string&) { return false; }

std::optional<StatementFacts> readStatement(const std::string&) { return std::nullopt; }

}  // namespace mervanto::relay
