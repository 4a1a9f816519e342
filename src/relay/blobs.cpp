#include "relay/blobs.h"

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

Error systemError(std::string_view doing, const fs::path& p) {
  return errorf("{} {}: {}", doing, p.string(), strerror(errno));
}

Result<> syncDir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return fail(systemError("syncing", dir));
  return {};
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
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

BlobWriter::~BlobWriter() {
  if (!done_) {
    fd_ = Fd();
    ::unlink(temp_.c_str());
  }
}

Result<> BlobWriter::flush() {
  size_t off = 0;
  while (off < buffer_.size()) {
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
  if (::fsync(fd_.get()) != 0) return fail(systemError("syncing", temp_));
  fd_ = Fd();
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail(systemError("renaming", temp_));
  done_ = true;
  if (auto r = syncDir(final_.parent_path()); !r) return fail(r.error());
  return hash_->sha.hexDigest();
}

Result<BlobStore> BlobStore::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / kIncoming, ec);
  if (ec) return fail("could not create {}: {}", (dir / kIncoming).string(), ec.message());
  for (const auto& e : fs::directory_iterator(dir / kIncoming, ec)) {
    std::error_code ignored;
    fs::remove(e.path(), ignored);
  }
  if (ec) return fail("could not read {}: {}", (dir / kIncoming).string(), ec.message());
  return BlobStore(dir);
}

Result<BlobWriter> BlobStore::create(const std::string& id) {
  fs::path temp = dir_ / kIncoming / (randomHex(16) + ".part");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(systemError("creating", temp));
  return BlobWriter(std::move(fd), temp, dir_ / id);
}

Result<int64_t> BlobStore::freeBytes() const {
  struct statvfs st{};
  if (::statvfs(dir_.c_str(), &st) != 0) return fail(systemError("checking free space of", dir_));
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Result<Fd> BlobStore::openForRead(const std::string& id) const {
  fs::path p = dir_ / id;
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("opening", p));
  return fd;
}

void BlobStore::remove(const std::string& id) const { ::unlink((dir_ / id).c_str()); }

size_t BlobStore::removeOrphans(const std::set<std::string>& keep) const {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (!e.is_regular_file()) continue;
    if (keep.count(e.path().filename().string())) continue;
    std::error_code ignored;
    if (fs::remove(e.path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace mervanto::relay
