#pragma once
// Where the stored files' bytes live, behind one interface: a folder today
// (folder.h), shared by several relays when it is on a shared
// filesystem. What an implementation must give: an upload is invisible under
// its ID until finish() succeeded, a reader gets the whole blob and its
// size, remove() of a missing blob is harmless, and removeOrphans() never
// takes a blob whose upload is still being committed.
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

// A stored blob to send: a descriptor to read it from, and its size.
struct BlobReader {
  Fd fd;
  int64_t size = 0;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  virtual Result<std::unique_ptr<BlobWriter>> create(const std::string& id) = 0;
  virtual Result<BlobReader> openForRead(const std::string& id) const = 0;
  virtual void remove(const std::string& id) const = 0;
  // Bytes left for new uploads.
  virtual Result<int64_t> freeBytes() const = 0;
  // Whether blobs can be written now, for health checks.
  virtual Result<> check() const = 0;
  // Removes what uploads cut off by a stopped relay left: blobs no writer
  // holds for which known(id) is false. Gives how many went.
  virtual size_t removeOrphans(const std::function<bool(const std::string&)>& known) const = 0;
};

}  // namespace mervanto::relay
