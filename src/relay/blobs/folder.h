#pragma once
// Blobs as files in one folder, one per upload. An upload is written under a
// temporary name in incoming/ while its SHA-256 is computed, synced, and
// renamed to its ID only when complete, so a half-received upload never
// looks like a stored file. Several relays may share the folder (NFS and
// the like, where rename is atomic and flock works): a writer holds a lock
// on its file until its record is committed, and a file nobody holds that
// no record names is left over from a relay that stopped mid-upload.
#include <filesystem>
#include <memory>

#include "relay/blobs/blob_store.h"

namespace mervanto::relay {

// Makes the folders, and removes temporary files no running relay holds.
Result<std::unique_ptr<BlobStore>> openBlobFolder(const std::filesystem::path& dir);

}  // namespace mervanto::relay
