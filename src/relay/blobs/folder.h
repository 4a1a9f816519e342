#pragma once
// Blobs as files in one folder, one per upload. An upload is written under a
// temporary name in incoming/ while its SHA-256 is computed, renamed to its
// ID only when complete, and synced, so a half-received upload never looks
// like a stored file; what reached the disk leaves the page cache as the
// upload goes. Several relays may share the folder (NFS and the like, where
// rename is atomic and flock works): a writer holds a lock on its file until
// its record is committed, and a file nobody holds that no record names is
// left over from a relay that stopped mid-upload.
#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "relay/blobs/blob_store.h"

namespace mervanto::relay {

// Makes the folders, and removes temporary files no running relay holds.
Result<std::unique_ptr<BlobStore>> openBlobFolder(const std::filesystem::path& dir);

// Seam for tests: the write(2) the folder's writers use, which a test may
// replace to fill the disk.
using BlobWriteCall = ssize_t (*)(int fd, const void* data, size_t size);
BlobWriteCall& blobWriteCall();

}  // namespace mervanto::relay
