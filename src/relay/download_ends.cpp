/*
 * Collects ends in a queue under one mutex, while a single thread swaps the whole queue out and
 * does the storage and blob work with the mutex released. The counters added_ and done_ let
 * flush() wait without watching the queue.
 */
#include "relay/download_ends.h"

#include "relay/log.h"

namespace mervanto::relay {

DownloadEnds::DownloadEnds(Storage& storage, BlobStore& blobs)
    : storage_(storage), blobs_(blobs), thread_([this] { loop(); }) {}

DownloadEnds::~DownloadEnds() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_one();
  thread_.join();
}

void DownloadEnds::add(std::string id, bool delivered) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Only the push that finds the queue empty notifies; later ones join a batch whose wakeup is
    // already due.
    wake = queue_.empty();
    queue_.push_back(DownloadEnd{std::move(id), delivered});
    ++added_;
  }
  // A round under way takes what came meanwhile when it ends.
  if (wake) arrived_.notify_one();
}

void DownloadEnds::flush() {
  std::unique_lock lock(mu_);
  // With added_ at 5, the wait ends once done_ reaches 5, however many ends arrive meanwhile.
  const uint64_t upTo = added_;
  recorded_.wait(lock, [&] { return done_ >= upTo; });
}

void DownloadEnds::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    arrived_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left
    std::vector<DownloadEnd> round;
    round.swap(queue_);
    lock.unlock();
    auto finished = storage_.finishDownloads(round);
    for (const std::string& id : finished.gone) blobs_.remove(id);
    if (finished.failure) {
      logLine(fmt::format("recording the end of a download failed (tried again later): {}",
                          finished.failure->message()));
    }
    lock.lock();
    done_ += round.size();
    recorded_.notify_all();
  }
}

}  // namespace mervanto::relay
