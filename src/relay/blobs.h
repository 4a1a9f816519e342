#pragma once
// The stored files' bytes: one file per upload in the data folder. An upload
// is written under a temporary name while its SHA-256 is computed, synced,
// and renamed to its ID only when complete, so a half-received upload never
// looks like a stored file. Several relays may share the folder: the writer
// holds a lock on its file (flock) until its record is committed, and a
// file nobody holds that no record names is left over from a relay that
// stopped mid-upload, and is removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace mervanto::relay {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

class BlobWriter {
 public:
  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  ~BlobWriter();  // removes the temporary file unless finish() succeeded

  Result<> write(const char* data, size_t n);
  // Flushes, syncs and renames into place; gives the SHA-256 in lower-case
  // hex. The file stays locked until the writer goes, which the caller lets
  // happen only once the file's record is committed (or refused).
  Result<std::string> finish();
  int64_t size() const { return size_; }

 private:
  friend class BlobStore;
  BlobWriter(Fd fd, std::filesystem::path temp, std::filesystem::path final);
  Result<> flush();

  struct Hash;
  Fd fd_;
  std::filesystem::path temp_, final_;
  std::vector<char> buffer_;
  std::unique_ptr<Hash> hash_;
  int64_t size_ = 0;
  bool done_ = false;
};

class BlobStore {
 public:
  // Makes the folders, and removes temporary files left by an earlier run.
  static Result<BlobStore> open(const std::filesystem::path& dir);

  // Whether the folder can be written, for health checks.
  Result<> check() const;

  Result<BlobWriter> create(const std::string& id);
  Result<Fd> openForRead(const std::string& id) const;
  // Bytes free for an unprivileged writer on the blobs' filesystem.
  Result<int64_t> freeBytes() const;
  void remove(const std::string& id) const;
  // Removes what relays that stopped mid-upload left: temporary files no
  // writer holds, and stored blobs no writer holds for which known(id) is
  // false (their record was never committed). Gives how many went.
  size_t removeOrphans(const std::function<bool(const std::string&)>& known) const;

 private:
  explicit BlobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace mervanto::relay
