#include "relay/blobs/folder.h"

#include <sys/file.h>
#include <sys/statvfs.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "relay/blobs/digest.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 64 * 1024;
// How far the file may run ahead of the disk: past this, what is written is
// sent on its way to the disk while the rest still comes, so the sync before
// the upload is acknowledged waits only for the tail.
constexpr int64_t kWriteBehind = 1 << 20;
// How much of the file may be on its way to the disk before the writer
// waits for the oldest of it, and lets it leave the page cache (see
// dropWritten): enough that the disk always has several steps of this file
// to work on, and that the usual upload never waits before its sync.
constexpr int64_t kInFlight = 8 << 20;
constexpr const char* kIncoming = "incoming";

Error systemError(std::string_view doing, const fs::path& p) {
  // A full disk is told apart: the upload gets 507, not an internal error.
  ErrorKind kind = errno == ENOSPC || errno == EDQUOT ? ErrorKind::noSpace : ErrorKind::plain;
  return Error(fmt::format("{} {}: {}", doing, p.string(), strerror(errno)), kind);
}

Result<> syncDir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return fail(systemError("syncing", dir));
  return {};
}

// Opens path and locks it when no writer holds it; an empty Fd otherwise.
// Opened for writing: on NFS an exclusive flock is a byte-range write lock,
// which a file opened only for reading cannot take.
Fd lockIfAbandoned(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fd();
  return fd;
}

// The temporary files no writer holds: their relay stopped mid-upload.
size_t removeAbandonedTemps(const fs::path& incoming) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(incoming, ec)) {
    Fd held = lockIfAbandoned(e.path());
    if (held.get() >= 0 && ::unlink(e.path().c_str()) == 0) ++removed;
  }
  return removed;
}


class FolderWriter final : public BlobWriter {
 public:
  FolderWriter(Fd fd, fs::path temp, fs::path final)
      : fd_(std::move(fd)), temp_(std::move(temp)), final_(std::move(final)) {
    buffer_.reserve(kChunk);
  }
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;
  // Removes the file unless finish() succeeded; closing the file releases
  // its lock.
  ~FolderWriter() override {
    if (!done_) ::unlink((renamed_ ? final_ : temp_).c_str());
  }

  Result<> write(const char* data, size_t n) override {
    sha_.update(data, n);
    size_ += static_cast<int64_t>(n);
    // A large piece goes to the file as it is; small ones are gathered.
    if (buffer_.empty() && n >= kChunk) return writeOut(data, n);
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

  // Renames into place, then syncs; the file stays open, and locked. Renamed
  // first, the one sync of the file takes its new name along on most
  // filesystems, and the folder's sync has little left to do. Until the
  // record is committed, the blob under its ID is an orphan like any other
  // (its lock keeps cleanups away meanwhile), so a crash before the sync
  // leaves nothing that is taken for stored.
  Result<std::string> finish() override {
    if (auto r = flush(); !r) return fail(r.error());
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail(systemError("renaming", temp_));
    renamed_ = true;
    if (::fsync(fd_.get()) != 0) return fail(systemError("syncing", final_));
    if (auto r = syncDir(final_.parent_path()); !r) return fail(r.error());
    dropWritten(written_);
    done_ = true;
    return sha_.hexDigest();
  }

  int64_t size() const override { return size_; }

 private:
  Result<> flush() {
    auto r = writeOut(buffer_.data(), buffer_.size());
    buffer_.clear();
    return r;
  }

  Result<> writeOut(const char* data, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t k = blobWriteCall()(fd_.get(), data + off, n - off);
      if (k < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("writing", temp_));
      }
      off += static_cast<size_t>(k);
    }
    written_ += static_cast<int64_t>(n);
#ifdef __linux__
    if (written_ - behind_ >= kWriteBehind) {
      if (behind_ - dropped_ >= kInFlight) {
        // The oldest step sent, on the disk by now unless the disk is behind
        // (then this waits for it, as the final sync would).
        int64_t upTo = behind_ - kInFlight + kWriteBehind;
        ::sync_file_range(fd_.get(), dropped_, upTo - dropped_,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER);
        dropWritten(upTo);
      }
      // Only starts the writing; a failure shows in the final sync.
      ::sync_file_range(fd_.get(), behind_, written_ - behind_, SYNC_FILE_RANGE_WRITE);
      behind_ = written_;
    }
#endif
    return {};
  }

  // A blob is read, if ever, long after it was written, so its pages are
  // not worth keeping in the page cache once they are on the disk. Given
  // back at once, they are what the next writes take: fresh pages cost far
  // more (zeroed on allocation where the kernel is built so, and under a
  // hypervisor that took back free memory, faulted in from the host), and an
  // upload holds a few megabytes of cache whatever its size. Only clean
  // pages go, so a range not on the disk yet loses nothing.
  void dropWritten(int64_t upTo) {
#ifdef __linux__
    if (upTo > dropped_) ::posix_fadvise(fd_.get(), dropped_, upTo - dropped_, POSIX_FADV_DONTNEED);
    dropped_ = upTo;
#else
    (void)upTo;
#endif
  }

  Fd fd_;
  fs::path temp_, final_;
  std::vector<char> buffer_;
  Sha256 sha_;
  int64_t size_ = 0;
  // Bytes in the file; of them sent towards the disk; of those, let go from
  // the page cache.
  int64_t written_ = 0, behind_ = 0, dropped_ = 0;
  bool renamed_ = false, done_ = false;
};

class BlobFolder final : public BlobStore {
 public:
  explicit BlobFolder(fs::path dir) : dir_(std::move(dir)) {}

  Result<std::unique_ptr<BlobWriter>> create(const std::string& id) override {
    for (int tries = 0;; ++tries) {
      fs::path temp = dir_ / kIncoming / (randomHex(16) + ".part");
      Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.get() < 0) return fail(systemError("creating", temp));
      // Another relay's cleanup may have found the file before it was
      // locked, and removed it: then the name no longer leads here, and a
      // new one is taken.
      struct stat mine{}, named{};
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &mine) == 0 &&
          ::stat(temp.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
          mine.st_dev == named.st_dev) {
        return std::unique_ptr<BlobWriter>(new FolderWriter(std::move(fd), temp, dir_ / id));
      }
      if (tries == 5) return fail(systemError("locking", temp));
    }
  }

  Result<BlobReader> openForRead(const std::string& id) const override {
    fs::path p = dir_ / id;
    BlobReader r;
    r.fd = Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (r.fd.get() < 0 || ::fstat(r.fd.get(), &st) != 0) return fail(systemError("opening", p));
    r.size = st.st_size;
    return r;
  }

  void remove(const std::string& id) const override { ::unlink((dir_ / id).c_str()); }

  // Bytes free for an unprivileged writer on the blobs' filesystem.
  Result<int64_t> freeBytes() const override {
    struct statvfs st{};
    if (::statvfs(dir_.c_str(), &st) != 0) return fail(systemError("checking free space of", dir_));
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

  Result<> check() const override {
    if (::access((dir_ / kIncoming).c_str(), W_OK | X_OK) != 0) {
      return fail(systemError("cannot write to", dir_ / kIncoming));
    }
    return {};
  }

  size_t removeOrphans(const std::function<bool(const std::string&)>& known) const override {
    size_t removed = removeAbandonedTemps(dir_ / kIncoming);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (!e.is_regular_file()) continue;
      // Asked only while holding the lock: a writer lets go of its file
      // after committing the record, so an unlocked file without a record
      // has none coming.
      Fd held = lockIfAbandoned(e.path());
      if (held.get() < 0 || known(e.path().filename().string())) continue;
      if (::unlink(e.path().c_str()) == 0) ++removed;
    }
    return removed;
  }

 private:
  fs::path dir_;
};

}  // namespace

BlobWriteCall& blobWriteCall() {
  static BlobWriteCall call = ::write;
  return call;
}

Result<std::unique_ptr<BlobStore>> openBlobFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / kIncoming, ec);
  if (ec) return fail("could not create {}: {}", (dir / kIncoming).string(), ec.message());
  removeAbandonedTemps(dir / kIncoming);
  return std::unique_ptr<BlobStore>(new BlobFolder(dir));
}

}  // namespace mervanto::relay
