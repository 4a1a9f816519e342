#pragma once
// Blobs as objects in an S3-compatible store (Ceph's RADOS Gateway, MinIO,
// AWS S3 and the like), shared by every relay that names the same bucket.
//
// An upload is held in memory one part (S3Settings::partBytes) at a time:
// a body smaller than a part is sent as one PUT, a larger one as a
// multipart upload whose parts go out as they fill. The object appears
// under its ID only when the upload completes; an upload cut off or refused
// is aborted. Nothing of a blob is ever written to local disk.
//
// Cleanup across relays, with no lock shared with the store: objects that
// no record names are removed only once older than orphanGrace, so an
// upload another relay is committing right now is never taken; multipart
// uploads begun more than abandonAfter ago were cut off with their relay
// and are aborted.
#include <memory>

#include "relay/blobs/blob_store.h"
#include "relay/blobs/s3_location.h"

namespace mervanto::relay {

// Checks that the bucket can be used with these keys.
Result<std::unique_ptr<BlobStore>> openS3Store(const S3Settings& settings);

}  // namespace mervanto::relay
