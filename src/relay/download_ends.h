#pragma once
// Downloads' ends, recorded in batches. The edge hands an end over once the
// download's last byte is with the client's connection (or the download was
// cut off); the client needs nothing more from the relay. One thread records
// every end that has come in since its last round in one transaction, so
// that busy downloads share one commit and one sync instead of each taking
// a worker, the write lock and a sync of its own, and removes the blobs of
// the files whose last download that was.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/blobs/blob_store.h"
#include "relay/store/storage.h"

namespace mervanto::relay {

class DownloadEnds {
 public:
  DownloadEnds(Storage& storage, BlobStore& blobs);
  // Records every end handed over so far, then stops.
  ~DownloadEnds();
  DownloadEnds(const DownloadEnds&) = delete;
  DownloadEnds& operator=(const DownloadEnds&) = delete;

  // Never waits for the database: safe on the edge's I/O threads.
  void add(std::string id, bool delivered);
  // Returns once every end handed over before the call is recorded.
  void flush();

 private:
  void loop();

  Storage& storage_;
  BlobStore& blobs_;
  std::mutex mu_;
  std::condition_variable arrived_, recorded_;
  std::vector<DownloadEnd> queue_;
  uint64_t added_ = 0, done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mervanto::relay
