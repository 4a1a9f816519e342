#pragma once
// A request as the relay's endpoints see it and the reply they give back:
// plain values, no socket and no HTTP library type. The HTTP edge fills the
// request, streams its body on demand, and writes the reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mervanto::relay::http {

struct Header {
  std::string name;
  std::string value;
};

// Header names compare without regard to ASCII case.
bool sameHeaderName(std::string_view a, std::string_view b);

// The request body, pulled by the endpoint. read() gives up to n bytes, 0 at
// the end of the body, or an error when it was cut off or came too slowly.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// The path of a request target, percent-decoded; nothing when the target is
// not an origin-form path or an escape is broken.
std::optional<std::string> decodedPath(std::string_view target);

struct Request {
  std::string method;  // GET for a HEAD request too; see head
  bool head = false;
  std::string path;  // percent-decoded, without the query
  // The client's address, the one the limits, throttles and the log use:
  // the connection's peer, or the client a trusted proxy named.
  std::string clientAddress;
  std::vector<Header> headers;
  std::vector<std::string> params;  // the variable segments of the matched route
  BodyReader* body = nullptr;

  // The first header of that name (any case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// A stored file sent as the reply body. The descriptor is the edge's to close.
// finished runs exactly once, on the connection's I/O thread, so it must
// not wait: with true once the last byte was handed to the client's
// connection, with false when the reply was cut off or never sent.
struct FileBody {
  int fd = -1;
  int64_t size = 0;
  std::function<void(bool delivered)> finished;
};

// A reply body that is not a local file (a blob in an object store): the
// edge pulls it piece by piece on a worker thread, since read() may wait
// on the network, and writes each piece under the minimum-rate deadline.
// read() gives up to n bytes, 0 only after size bytes, or an error, which
// cuts the reply (or, before the first byte, turns it into a 503).
// finished as for FileBody.
struct StreamBody {
  int64_t size = 0;
  std::function<Result<size_t>(char* buf, size_t n)> read;
  std::function<void(bool delivered)> finished;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<Header> headers;
  std::shared_ptr<FileBody> file;      // instead of body when set
  std::shared_ptr<StreamBody> stream;  // instead of body when set
  bool close = false;                  // end the connection after this reply
  // The route of the relay's table that answered, for the metrics: its
  // method and pattern, never the path, whose IDs and emails would make a
  // series each. The edge's own refusals and unknown paths are "other".
  std::string_view routeMethod = "other", routePattern = "other";

  void setHeader(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
  }
};

}  // namespace mervanto::relay::http
