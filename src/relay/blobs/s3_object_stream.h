#pragma once
// A stored object read as a stream: one GET whose body flows through a
// small window, so a download of any size costs kWindow bytes here. The GET
// runs on a thread of its own, which waits while the window is full; the
// reader takes bytes out as its client takes them. Opening waits for the
// reply's head, so a missing object is known before anything is sent.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "relay/blobs/blob_store.h"
#include "relay/blobs/s3_client.h"

namespace mervanto::relay {

// The threads of streams still running, so the store can wait for them
// when it goes.
class StreamThreads {
 public:
  void started();
  void ended();
  // Waits until none runs.
  void waitForAll();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Opens the object under key; its size comes with the reader. A missing
// object is a plain error, a store out of reach an unavailable one.
Result<BlobReader> openS3Object(std::shared_ptr<S3Client> client,
                                std::shared_ptr<StreamThreads> threads, const std::string& key);

}  // namespace mervanto::relay
