#pragma once
// Counts of what the relay answered, and their Prometheus text form.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace mervanto::relay {

// What the metrics page shows besides what Metrics counts itself.
struct Gauges {
  int64_t bytesIn = 0, bytesOut = 0;
  int64_t connections = 0;
  int64_t storedFiles = 0, storedBytes = 0;
  bool storedKnown = false;  // false when the database could not be asked
  int64_t blobFailures = 0;  // requests to the blob store that failed
  int64_t mailFailures = 0;
};

class Metrics {
 public:
  // Upper bounds of the duration histogram's buckets, in seconds: from a
  // quick JSON call to a large file at a modest rate.
  static constexpr std::array<double, 14> kDurationBuckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

  // route is the pattern that matched ("/api/files/*"), never the path
  // itself: IDs and emails would make a series per file and per person.
  // seconds runs from the request's head to the last byte of its reply.
  void countRequest(std::string_view method, std::string_view route, int status, double seconds);

  enum class Direction { upload, download };
  // A file body on its way in or out: counted as in flight while it lives.
  class Transfer {
   public:
    explicit Transfer(std::atomic<int64_t>& n) : n_(&n) { ++*n_; }
    Transfer(Transfer&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Transfer& operator=(Transfer&&) = delete;
    ~Transfer() {
      if (n_) --*n_;
    }

   private:
    std::atomic<int64_t>* n_;
  };
  Transfer transfer(Direction d) {
    return Transfer(d == Direction::upload ? uploads_ : downloads_);
  }

  // The Prometheus text exposition format, version 0.0.4.
  std::string render(const Gauges& g) const;

 private:
  struct Durations {
    std::array<int64_t, kDurationBuckets.size()> buckets{};  // not cumulative
    int64_t count = 0;
    double sum = 0;
  };

  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, int>, int64_t> requests_;
  std::map<std::pair<std::string, std::string>, Durations> durations_;
  std::atomic<int64_t> uploads_{0}, downloads_{0};
};

}  // namespace mervanto::relay
