#pragma once
// Counts of what the relay answered, and their Prometheus text form.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace mervanto::relay {

// What the metrics page shows besides the request counts.
struct Gauges {
  int64_t bytesIn = 0, bytesOut = 0;
  int64_t connections = 0;
  int64_t storedFiles = 0, storedBytes = 0;
  bool storedKnown = false;  // false when the database could not be asked
  int64_t blobFailures = 0;  // requests to the blob store that failed
};

class Metrics {
 public:
  // route is the pattern that matched ("/api/files/*"), never the path
  // itself: IDs and emails would make a series per file and per person.
  void countRequest(std::string_view method, std::string_view route, int status);
  // The Prometheus text exposition format, version 0.0.4.
  std::string render(const Gauges& g) const;

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, int>, int64_t> requests_;
};

}  // namespace mervanto::relay
