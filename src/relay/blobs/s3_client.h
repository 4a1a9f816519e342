#pragma once
// Requests to an S3-compatible service through libcurl: path-style URLs
// (ENDPOINT/BUCKET/KEY, so any such service works, whatever its DNS),
// signed with AWS Signature Version 4 by libcurl itself, with the body's
// SHA-256 always sent in x-amz-content-sha256 (some services refuse a
// request without it) and every body sent with its length (some refuse
// chunked bodies). Handles are pooled so that connections are reused.
//
// Every request is bounded in time: connecting may take timeouts.connect,
// and a transfer may go timeouts.stall without a byte moving. A request
// that cannot reach the service, times out, or is answered with a server
// error, too many requests or refused keys is an ErrorKind::unavailable
// error and is counted in failures().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "relay/blobs/s3_location.h"

namespace mervanto::relay {

struct S3Request {
  const char* method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string key;             // the object's key; empty for the bucket itself
  // Sent sorted by name, names and values escaped as the signature wants.
  std::vector<std::pair<std::string, std::string>> query;
  std::string_view body;  // what PUT and POST send, with its length
  std::string contentType;
  // A shorter limit than the client's for this request (a health check's);
  // zero: the client's.
  std::chrono::milliseconds stall{0};
};

struct S3Reply {
  long status = 0;
  std::string body;  // up to kMaxXmlBytes; a streamed body goes to the sink
  std::string etag;
  int64_t contentLength = -1;
};

// Where a streamed reply's body goes. head runs once the status and
// headers are in, data with each piece of the body; either stops the
// transfer by giving false. data may block (a reader that is behind): the
// time it blocks is not counted as a stall.
struct S3Sink {
  std::function<bool(long status, int64_t contentLength)> head;
  std::function<bool(const char* data, size_t n)> data;
  // Asked now and then while waiting on the service: true ends the transfer.
  std::function<bool()> stop;
};

class S3Client {
 public:
  S3Client(S3Location location, S3Credentials credentials, S3Timeouts timeouts);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Any HTTP status is a reply; only a failure to get one is an error. With
  // a sink, a 2xx body goes to it instead of into the reply.
  Result<S3Reply> send(const S3Request& request, const S3Sink* sink = nullptr);
  // The error for a reply that is not a success: the request, the status
  // and the service's own code and message. Unavailable unless the status
  // says the request itself was wrong (404 and the like).
  Error replyError(const S3Request& request, const S3Reply& reply);
  // "PUT s3://bucket/key", for messages.
  std::string describe(const S3Request& request) const;

  const S3Location& location() const { return location_; }
  const S3Timeouts& timeouts() const { return timeouts_; }
  int64_t failures() const { return failures_.load(); }

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void giveBack(std::unique_ptr<Handle> h);
  std::string url(const S3Request& request) const;

  S3Location location_;
  S3Credentials credentials_;
  S3Timeouts timeouts_;
  std::string sigv4_;
  std::atomic<int64_t> failures_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// A request's query escaped and sorted the way the signature is computed:
// libcurl signs the query as it is written, so it must be written so.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> query);

}  // namespace mervanto::relay
