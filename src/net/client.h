#pragma once
// The server client: the canonical base URL, the bearer token once sign-in
// has set it, and the one HTTP client of the process (libcurl, kept alive
// between requests). JSON calls, the streamed upload of a sealed file and the
// streamed download of a stored one all go through it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http.h"
#include "net/records.h"
#include "openpgp/io.h"

namespace mervanto {

// Where a download's bytes go, chunk by chunk, in order.
using ChunkWriter = std::function<Result<>(std::string_view)>;

// Told how many bytes of a transfer are done, and of how many.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

struct Download {
  std::string checksum;       // SHA-256 of the bytes received, lower-case hex
  std::string downloadsLeft;  // the X-Mervanto-Downloads-Left header, empty when absent
};

class Client {
 public:
  explicit Client(std::string base);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string base;   // canonical server URL, no trailing slash
  std::string token;  // empty until sign-in

  Http& http() { return *http_; }

  // A request for base + path with the headers every request carries.
  Result<Request> newRequest(std::string_view method, std::string_view path,
                             std::unique_ptr<BodySource> body = nullptr) const;

  // One JSON call within 120 seconds: the body's members sorted by key, the
  // reply read into the record (when a reader is given) or turned into the
  // server's error. The path is appended to base unchanged.
  Result<> call(std::string_view method, std::string_view path,
                const std::optional<RequestBody>& body = std::nullopt,
                const ReplyReader& reply = {});

  // Sends the file at path as the "file" part of a multipart form to
  // /api/files, with the fields as text parts; the file streams from disk.
  // progress, when given, hears of each piece of the body handed to the network.
  Result<> upload(const std::map<std::string, std::string>& fields, const std::string& path,
                  const ReplyReader& reply,
                  const ProgressFn& progress = {});

  // Sends the payload, read from the source as it is made, the same way but
  // as a chunked body; fails with an error of kind tooLarge, aborting the
  // request, as soon as more than maxBytes came. Only for a server whose
  // info says it takes chunked uploads.
  Result<> uploadStream(const std::map<std::string, std::string>& fields,
                        openpgp::ByteSource& payload, int64_t maxBytes, const ReplyReader& reply);

  // Streams the stored file with this ID into dest while hashing it.
  Result<Download> download(std::string_view id, const ChunkWriter& dest);

 private:
  Result<> postForm(const std::string& contentType, std::unique_ptr<BodySource> body,
                    const ReplyReader& reply);

  std::unique_ptr<Http> http_;
};

// Makes the client for a canonical base URL with an empty token. Touches no
// network: the connection is opened by the first request.
std::unique_ptr<Client> newClient(std::string base);

// The most of a reply body that is read for a record or an error.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Turns a reply whose body (at most kMaxReplyBytes of it) is given into
// success, with the record filled when a reader is given, or an error.
Result<> decodeResponse(const Reply& reply, std::string_view body, const ReplyReader& reader);

}  // namespace mervanto
