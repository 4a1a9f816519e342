#include "relay/blobs/s3_object_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "relay/blobs/mapped_bytes.h"

namespace mervanto::relay {
namespace {

// Enough to keep a fast client busy between two pieces from the service.
constexpr size_t kWindow = 1 << 20;

// What the GET's thread and the reader share.
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  MappedBytes bytes{kWindow};
  size_t start = 0, count = 0;  // a ring: count bytes from start
  bool headSeen = false;
  bool ended = false;
  bool cancelled = false;  // the reader went away
  long status = 0;
  int64_t length = -1;
  std::optional<Error> error;

  // On the GET's thread: copies n bytes in as room frees up; false when the
  // reader went away.
  bool put(const char* data, size_t n) {
    std::unique_lock lock(mu);
    while (n > 0) {
      cv.wait(lock, [&] { return cancelled || count < bytes.size(); });
      if (cancelled) return false;
      size_t end = (start + count) % bytes.size();
      size_t room = std::min(bytes.size() - count, bytes.size() - end);
      size_t take = std::min(n, room);
      std::memcpy(bytes.data() + end, data, take);
      count += take;
      data += take;
      n -= take;
      cv.notify_all();
    }
    return true;
  }
};

class S3ObjectStream final : public BlobStream {
 public:
  explicit S3ObjectStream(std::shared_ptr<Window> w) : w_(std::move(w)) {}
  void setSize(int64_t size) { size_ = size; }
  ~S3ObjectStream() override {
    std::lock_guard lock(w_->mu);
    w_->cancelled = true;
    w_->cv.notify_all();
  }

  Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(w_->mu);
    // The GET's own deadlines end it when the service stops sending.
    w_->cv.wait(lock, [&] { return w_->count > 0 || w_->ended; });
    if (w_->count == 0) {
      if (w_->error) return fail(*w_->error);
      if (taken_ != size_) {
        return fail("the stored object ended after {} of its {} bytes", taken_, size_);
      }
      return size_t{0};
    }
    size_t take = std::min({n, w_->count, w_->bytes.size() - w_->start});
    std::memcpy(buf, w_->bytes.data() + w_->start, take);
    w_->start = (w_->start + take) % w_->bytes.size();
    w_->count -= take;
    taken_ += static_cast<int64_t>(take);
    w_->cv.notify_all();
    return take;
  }

 private:
  std::shared_ptr<Window> w_;
  int64_t size_ = 0;
  int64_t taken_ = 0;
};

}  // namespace

void StreamThreads::started() {
  std::lock_guard lock(mu_);
  ++running_;
}

void StreamThreads::ended() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void StreamThreads::waitForAll() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

Result<BlobReader> openS3Object(std::shared_ptr<S3Client> client,
                                std::shared_ptr<StreamThreads> threads, const std::string& key) {
  auto w = std::make_shared<Window>();
  threads->started();
  // The thread holds what it uses, so it may outlive the reader (and end
  // on its own once the reader has gone).
  std::thread([client, threads, w, key] {
    S3Sink sink;
    sink.head = [w](long status, int64_t length) {
      std::lock_guard lock(w->mu);
      w->headSeen = true;
      w->status = status;
      w->length = length;
      w->cv.notify_all();
      return !w->cancelled;
    };
    sink.data = [w](const char* data, size_t n) { return w->put(data, n); };
    sink.stop = [w] {
      std::lock_guard lock(w->mu);
      return w->cancelled;
    };
    S3Request get;
    get.key = key;
    auto reply = client->send(get, &sink);
    {
      std::lock_guard lock(w->mu);
      if (!reply) {
        w->error = reply.error();
      } else if (reply->status < 200 || reply->status >= 300) {
        w->status = reply->status;
        w->error = client->replyError(get, *reply);
      }
      w->ended = true;
      w->cv.notify_all();
    }
    threads->ended();
  }).detach();

  // Made first, so that a reader given up on here lets the thread go.
  auto stream = std::make_unique<S3ObjectStream>(w);
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->headSeen || w->ended; });
  // A body that broke off after a good head is the stream's error, met
  // after the bytes that came, however soon it broke off.
  bool goodHead = w->headSeen && w->status >= 200 && w->status < 300;
  if (w->error && !goodHead) return fail(*w->error);
  if (w->status < 200 || w->status >= 300 || w->length < 0) {
    return fail("GET s3://{}/{}: no length in the reply", client->location().bucket, key);
  }
  BlobReader r;
  r.size = w->length;
  lock.unlock();
  stream->setSize(r.size);
  r.stream = std::move(stream);
  return r;
}

}  // namespace mervanto::relay
