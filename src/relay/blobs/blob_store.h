#pragma once
// Where the stored files' bytes live, behind one interface: a folder
// (folder.h), shared by several relays when it is on a shared filesystem,
// or an S3-compatible object store (s3_store.h). What an implementation
// must give: an upload is invisible under its ID until finish() succeeded,
// a reader gets the whole blob and its size, remove() of a missing blob is
// harmless, and removeOrphans() never takes a blob whose upload is still
// being committed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "relay/fd.h"

namespace mervanto::relay {

// One upload on its way in. Going away before finish() succeeded discards it.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual Result<> write(const char* data, size_t n) = 0;
  // Makes the blob durable and visible under its ID; gives its SHA-256 in
  // lower-case hex. The writer is kept until the blob's record is committed
  // (or refused): until it goes, no cleanup takes the blob for an orphan.
  virtual Result<std::string> finish() = 0;
  virtual int64_t size() const = 0;
};

// A stored blob's bytes in order, for a store whose blobs are not local
// files. read() gives up to n bytes, 0 at the end, or an error when the
// bytes stopped coming; it may block until they come.
class BlobStream {
 public:
  virtual ~BlobStream() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A stored blob to send and its size: a descriptor to read it from when it
// is a local file, otherwise a stream.
struct BlobReader {
  Fd fd;
  std::unique_ptr<BlobStream> stream;
  int64_t size = 0;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  virtual Result<std::unique_ptr<BlobWriter>> create(const std::string& id) = 0;
  // A blob that cannot be read because its store is out of reach gives an
  // ErrorKind::unavailable error; any other error means it is not there.
  virtual Result<BlobReader> openForRead(const std::string& id) const = 0;
  virtual void remove(const std::string& id) const = 0;
  // Bytes left for new uploads.
  virtual Result<int64_t> freeBytes() const = 0;
  // Whether blobs can be written now, for health checks.
  virtual Result<> check() const = 0;
  // Removes what uploads cut off by a stopped relay left: blobs no writer
  // holds for which known(id) is false. Gives how many went.
  virtual size_t removeOrphans(const std::function<bool(const std::string&)>& known) const = 0;
  // Requests to the store that failed, for the metrics (0 for a folder).
  virtual int64_t failures() const { return 0; }
};

}  // namespace mervanto::relay
