/*
 * Counts answered requests and their durations, and renders them with the caller's gauges in the
 * Prometheus text format. countRequest() updates both maps under mu_ and render() walks both under
 * one hold of it, so the request counts and the histograms in one output agree. Each duration is
 * stored in one bucket at most; the running totals the format wants are made only when rendering.
 */
#include "relay/metrics.h"

#include <fmt/format.h>

#include "core/version.h"

namespace mervanto::relay {
namespace {

void metric(std::string& out, const char* name, const char* type, const char* help, int64_t value) {
  // The name fills three places: "x", "gauge", "Help." and 5 give "# HELP x Help.", "# TYPE x
  // gauge" and "x 5". The help text goes in unescaped, so it must hold no line break or backslash.
  out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
}

// A label value in the exposition format: backslash, quote and line feed
// escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // The backslash goes in first and the character itself follows below; a line feed is replaced
    // whole instead.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

void Metrics::countRequest(std::string_view method, std::string_view route, int status,
                           double seconds) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(method), std::string(route), status}];
  Durations& d = durations_[{std::string(method), std::string(route)}];
  // Finds the first bound not below the duration. With bounds 0.1 and 0.5, 0.3 goes to the second
  // bucket and exactly 0.1 to the first, as "le" means less or equal. A duration of 2 fits neither
  // and raises only count and sum.
  size_t i = 0;
  while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i]) ++i;
  if (i < kDurationBuckets.size()) ++d.buckets[i];
  ++d.count;
  d.sum += seconds;
}

std::string Metrics::render(const Gauges& g) const {
  std::string out = fmt::format(
      "# HELP mervanto_build_info The relay's version.\n# TYPE mervanto_build_info gauge\n"
      "mervanto_build_info{{version=\"{}\"}} 1\n",
      labelValue(mervanto::kVersion));
  out +=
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
    out +=
        "# HELP mervanto_relay_request_duration_seconds Time from a request's head to the last "
        "byte of its reply, by method and route.\n"
        "# TYPE mervanto_relay_request_duration_seconds histogram\n";
    for (const auto& [key, d] : durations_) {
      const auto& [method, route] = key;
      std::string labels = fmt::format("method=\"{}\",route=\"{}\"", method, route);
      // Buckets holding 2 and 3 with a count of 6 come out as 2, 5 and, for +Inf, 6: the last line
      // takes d.count, which includes requests slower than the largest bound.
      int64_t cumulative = 0;
      for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
        cumulative += d.buckets[i];
        out += fmt::format("mervanto_relay_request_duration_seconds_bucket{{{},le=\"{}\"}} {}\n",
                           labels, kDurationBuckets[i], cumulative);
      }
      out += fmt::format("mervanto_relay_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}\n",
                         labels, d.count);
      out += fmt::format("mervanto_relay_request_duration_seconds_sum{{{}}} {}\n", labels, d.sum);
      out +=
          fmt::format("mervanto_relay_request_duration_seconds_count{{{}}} {}\n", labels, d.count);
    }
  }
  out +=
      "# HELP mervanto_relay_transfers_in_flight File bodies being uploaded or downloaded now.\n"
      "# TYPE mervanto_relay_transfers_in_flight gauge\n";
  // Read after the lock is released, so these may be slightly newer than the counts above.
  out += fmt::format("mervanto_relay_transfers_in_flight{{direction=\"upload\"}} {}\n",
                     uploads_.load());
  out += fmt::format("mervanto_relay_transfers_in_flight{{direction=\"download\"}} {}\n",
                     downloads_.load());
  metric(out, "mervanto_relay_received_bytes_total", "counter",
         "HTTP bytes received (request heads and bodies).", g.bytesIn);
  metric(out, "mervanto_relay_sent_bytes_total", "counter",
         "HTTP bytes sent (reply heads and bodies).", g.bytesOut);
  metric(out, "mervanto_relay_connections", "gauge", "Client connections open now.",
         g.connections);
  metric(out, "mervanto_relay_blob_store_failures_total", "counter",
         "Requests to the blob store that failed (unreachable, too slow, refused, server errors).",
         g.blobFailures);
  metric(out, "mervanto_relay_mail_failures_total", "counter",
         "Mails (registration codes) that could not be sent.", g.mailFailures);
  // When the totals aren't known, both gauges are left out, so a graph shows a gap and not a false
  // zero.
  if (g.storedKnown) {
    metric(out, "mervanto_relay_stored_files", "gauge",
           "Files stored (for every relay sharing the database).", g.storedFiles);
    metric(out, "mervanto_relay_stored_bytes", "gauge",
           "Bytes of the files stored (for every relay sharing the database).", g.storedBytes);
  }
  return out;
}

}  // namespace mervanto::relay
