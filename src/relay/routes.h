#pragma once
// The relay's HTTP interface: every endpoint, the per-request log line, and
// JSON for every error, including the ones the HTTP layer makes itself.
#include <httplib.h>

#include "relay/relay.h"

namespace mervanto::relay {

void installRoutes(httplib::Server& server, Relay& relay);

}  // namespace mervanto::relay
