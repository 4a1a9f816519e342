#include "relay/metrics.h"

#include <fmt/format.h>

namespace mervanto::relay {
namespace {

void metric(std::string& out, const char* name, const char* type, const char* help,
            int64_t value) {
  out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
}

}  // namespace

void Metrics::countRequest(std::string_view method, std::string_view route, int status) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(method), std::string(route), status}];
}

std::string Metrics::render(const Gauges& g) const {
  std::string out =
      "# HELP mervanto_relay_requests_total Requests answered, by method, route and status.\n"
      "# TYPE mervanto_relay_requests_total counter\n";
  {
    std::lock_guard lock(mu_);
    // Route patterns and methods come from the relay's own table (or are
    // "other"), so they need no escaping.
    for (const auto& [key, n] : requests_) {
      const auto& [method, route, status] = key;
      out += fmt::format(
          "mervanto_relay_requests_total{{method=\"{}\",route=\"{}\",status=\"{}\"}} {}\n", method,
          route, status, n);
    }
  }
  metric(out, "mervanto_relay_received_bytes_total", "counter",
         "HTTP bytes received (request heads and bodies).", g.bytesIn);
  metric(out, "mervanto_relay_sent_bytes_total", "counter",
         "HTTP bytes sent (reply heads and bodies).", g.bytesOut);
  metric(out, "mervanto_relay_connections", "gauge", "Client connections open now.",
         g.connections);
  metric(out, "mervanto_relay_blob_store_failures_total", "counter",
         "Requests to the blob store that failed (unreachable, too slow, refused, server errors).",
         g.blobFailures);
  if (g.storedKnown) {
    metric(out, "mervanto_relay_stored_files", "gauge",
           "Files stored (for every relay sharing the database).", g.storedFiles);
    metric(out, "mervanto_relay_stored_bytes", "gauge",
           "Bytes of the files stored (for every relay sharing the database).", g.storedBytes);
  }
  return out;
}

}  // namespace mervanto::relay
