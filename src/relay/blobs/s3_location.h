#pragma once
// Where an S3 blob store is and how the relay signs in to it: the bucket,
// an optional key prefix, the service's endpoint and region from
// --blobs s3://BUCKET[/PREFIX]?endpoint=URL&region=R, and the keys, which
// come from the environment or a file, never from the command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto::relay {

struct S3Location {
  std::string endpoint;  // scheme://host[:port], no trailing slash
  std::string region = "us-east-1";
  std::string bucket;
  std::string prefix;  // empty, or ends in "/"
};

struct S3Credentials {
  std::string accessKey, secretKey;
};

// How long a request to the service may take before the relay gives up on
// it: to connect, and without a byte moving either way.
struct S3Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds stall{std::chrono::seconds(15)};
};

// An S3 blob store's settings, as the relay is started with them.
struct S3Settings {
  S3Location location;
  S3Credentials credentials;
  S3Timeouts timeouts;
  // Uploads are sent in parts of this size; one part per upload is held in
  // memory.
  int64_t partBytes = int64_t{16} << 20;
  // Objects without a record are removed only when older than this, so an
  // upload another relay is finishing is never taken. Some services date a
  // multipart object from when its upload began, so this must cover the
  // longest upload too. Zero: as abandonAfter.
  std::chrono::seconds orphanGrace{0};
  // Multipart uploads begun longer ago than this were cut off (no upload
  // may last longer) and are aborted. Zero: the longest an upload may take
  // at the relay's minimum transfer rate.
  std::chrono::seconds abandonAfter{0};
};

constexpr int64_t kMinPartBytes = int64_t{8} << 20;
constexpr int64_t kMaxPartBytes = int64_t{64} << 20;

// Reads s3://BUCKET[/PREFIX]?endpoint=URL&region=R (region defaults to
// us-east-1). Bucket names follow the S3 rules; the prefix is kept to
// letters, digits and "-._/" so that keys need no escaping anywhere.
Result<S3Location> parseS3Location(std::string_view url);

// The keys from MERVANTO_RELAY_S3_ACCESS_KEY and MERVANTO_RELAY_S3_SECRET_KEY,
// or, when file is not empty, from that file: lines "access_key = ..." and
// "secret_key = ...", with "#" comments.
Result<S3Credentials> loadS3Credentials(const std::string& file,
                                        const std::function<std::string(const char*)>& getenv);

}  // namespace mervanto::relay
