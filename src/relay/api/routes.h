#pragma once
// The relay's endpoints: one table from method and path to the function that
// answers, and JSON for every error, including no route at all.
#include "relay/http/message.h"
#include "relay/relay.h"

namespace mervanto::relay {

// Answers one request; the HTTP edge calls it on a worker thread.
http::Response answer(Relay& relay, http::Request& req);

// Whether req is a file upload, whose body the endpoint reads as it arrives;
// the edge reads every other body whole before answer() runs.
bool streamsBody(const http::Request& req);

}  // namespace mervanto::relay
