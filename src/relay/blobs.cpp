/*
 * Stores each upload as a file that moves from incoming/ to its final name. BlobStore::create
 * hands out a BlobWriter holding a locked temporary file; write() hashes and buffers the bytes,
 * and finish() puts them on disk and renames the file. The flock on the open descriptor is the
 * state shared between processes: cleanup deletes only files whose lock it can take itself.
 */
#include "relay/blobs.h"

#include <sys/file.h>
#include <sys/statvfs.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "relay/digest.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr const char* kIncoming = "incoming";

// Reads errno, so call it right after the failed system call, before another call can change it.
Error systemError(std::string_view doing, const fs::path& p) {
  return errorf("{} {}: {}", doing, p.string(), strerror(errno));
}

// Syncing a file does not cover its directory entry; finish() needs this for the rename itself to
// survive a crash.
Result<> syncDir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return fail(systemError("syncing", dir));
  return {};
}

// Opens path and locks it when no writer holds it; an empty Fd otherwise.
Fd lockIfAbandoned(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail to open instead of locking its target, and LOCK_NB makes
  // a held file return at once instead of stalling the cleanup.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fd();
  return fd;
}

// The temporary files no writer holds: their relay stopped mid-upload.
size_t removeAbandonedTemps(const fs::path& incoming) {
  size_t removed = 0;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop, and so a count of 0, instead of
  // an exception.
  for (const auto& e : fs::directory_iterator(incoming, ec)) {
    Fd held = lockIfAbandoned(e.path());
    if (held.get() >= 0 && ::unlink(e.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

struct BlobWriter::Hash {
  Sha256 sha;
};

BlobWriter::BlobWriter(Fd fd, fs::path temp, fs::path final)
    : fd_(std::move(fd)), temp_(std::move(temp)), final_(std::move(final)),
      hash_(std::make_unique<Hash>()) {
  buffer_.reserve(kChunk);
}

BlobWriter::BlobWriter(BlobWriter&& o) noexcept
    : fd_(std::move(o.fd_)), temp_(std::move(o.temp_)), final_(std::move(o.final_)),
      buffer_(std::move(o.buffer_)), hash_(std::move(o.hash_)), size_(o.size_), done_(o.done_) {
  o.done_ = true;  // the moved-from writer owns nothing to clean up
}

// The unlink runs before the members are destroyed, so the temporary name goes while the lock is
// still held.
BlobWriter::~BlobWriter() {
  if (!done_) ::unlink(temp_.c_str());
  // Closing the file releases its lock.
}

Result<> BlobWriter::flush() {
  size_t off = 0;
  while (off < buffer_.size()) {
    // write() may take fewer bytes than asked: if 40000 of 65536 go out, the next round starts at
    // offset 40000 with 25536 left. An interrupted call is simply repeated.
    ssize_t n = ::write(fd_.get(), buffer_.data() + off, buffer_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("writing", temp_));
    }
    off += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

// The hash and size_ run ahead of the disk, since they count bytes as they are handed in. Given
// 100000 bytes and an empty buffer, 65536 are flushed and 34464 wait for a later write() or
// finish().
Result<> BlobWriter::write(const char* data, size_t n) {
  hash_->sha.update(data, n);
  size_ += static_cast<int64_t>(n);
  while (n > 0) {
    size_t take = std::min(n, kChunk - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    n -= take;
    if (buffer_.size() == kChunk) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result<std::string> BlobWriter::finish() {
  if (auto r = flush(); !r) return fail(r.error());
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd_.get()) != 0) return fail(systemError("syncing", temp_));
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail(systemError("renaming", temp_));
  // Set as soon as the temporary name is gone. If syncDir then fails, the destructor leaves the
  // renamed file alone, and removeOrphans() can take it once it is unlocked and has no record.
  done_ = true;
  if (auto r = syncDir(final_.parent_path()); !r) return fail(r.error());
  return hash_->sha.hexDigest();
}

Result<BlobStore> BlobStore::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / kIncoming, ec);
  if (ec) return fail("could not create {}: {}", (dir / kIncoming).string(), ec.message());
  removeAbandonedTemps(dir / kIncoming);
  return BlobStore(dir);
}

Result<> BlobStore::check() const {
  if (::access((dir_ / kIncoming).c_str(), W_OK | X_OK) != 0) {
    return fail(systemError("cannot write to", dir_ / kIncoming));
  }
  return {};
}

Result<BlobWriter> BlobStore::create(const std::string& id) {
  // Makes up to six attempts, tries 0 to 5, each under a fresh random name. Failing to create the
  // file ends the loop at once.
  for (int tries = 0;; ++tries) {
    fs::path temp = dir_ / kIncoming / (randomHex(16) + ".part");
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(systemError("creating", temp));
    // Another relay's cleanup may have found the file before it was locked,
    // and removed it: then the name no longer leads here, and a new one is
    // taken.
    struct stat mine{}, named{};
    // Compares the file behind the descriptor with the one the name leads to now; inode numbers
    // are unique only within a device, so both must match.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &mine) == 0 &&
        ::stat(temp.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev) {
      return BlobWriter(std::move(fd), temp, dir_ / id);
    }
    if (tries == 5) return fail(systemError("locking", temp));
  }
}

Result<int64_t> BlobStore::freeBytes() const {
  struct statvfs st{};
  if (::statvfs(dir_.c_str(), &st) != 0) return fail(systemError("checking free space of", dir_));
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Both are widened
  // before multiplying.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Result<Fd> BlobStore::openForRead(const std::string& id) const {
  fs::path p = dir_ / id;
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("opening", p));
  return fd;
}

// The result is ignored, so removing a missing blob does nothing.
void BlobStore::remove(const std::string& id) const { ::unlink((dir_ / id).c_str()); }

size_t BlobStore::removeOrphans(const std::function<bool(const std::string&)>& known) const {
  size_t removed = removeAbandonedTemps(dir_ / kIncoming);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    // This also skips the incoming folder, which lies inside dir_.
    if (!e.is_regular_file()) continue;
    // Asked only while holding the lock: a writer lets go of its file after
    // committing the record, so an unlocked file without a record has none
    // coming.
    Fd held = lockIfAbandoned(e.path());
    // The lock is tested first, so known() is never asked about a file still being written, and it
    // stays held through the unlink.
    if (held.get() < 0 || known(e.path().filename().string())) continue;
    if (::unlink(e.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace mervanto::relay
