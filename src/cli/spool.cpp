#include "cli/spool.h"

#include <filesystem>

namespace mervanto {

Result<std::unique_ptr<Spool>> Spool::create(const std::string& dir) {
  auto file = TempFile::create(dir, "mervanto-*.pgp");
  if (!file) return Unexpected(file.error());
  std::unique_ptr<Spool> spool(new Spool(std::move(*file)));
  const std::string& path = spool->file_.path();
  // Unbuffered: a read-ahead could meet the end of what is written so far.
  spool->reader_.rdbuf()->pubsetbuf(nullptr, 0);
  spool->reader_.open(std::filesystem::path(std::u8string(path.begin(), path.end())),
                      std::ios::binary);
  if (!spool->reader_) return fail("could not read {} back", path);
  return spool;
}

Result<> Spool::write(std::string_view data) {
  if (auto r = file_.write(data); !r) return r;
  std::lock_guard lock(mu_);
  written_ += data.size();
  grown_.notify_one();
  return {};
}

void Spool::closeWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  writerClosed_ = true;
  writeError_ = std::move(error);
  grown_.notify_one();
}

Result<size_t> Spool::read(std::span<uint8_t> buf) {
  uint64_t available = 0;
  {
    std::unique_lock lock(mu_);
    grown_.wait(lock, [&] { return written_ > read_ || writerClosed_; });
    available = written_ - read_;
    if (available == 0) {
      if (writeError_) return Unexpected(*writeError_);
      return size_t{0};
    }
  }
  // Only bytes the writer has handed to the system are read, so the stream
  // never meets an end that is not the real one.
  size_t want = static_cast<size_t>(std::min<uint64_t>(available, buf.size()));
  reader_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want));
  size_t got = static_cast<size_t>(reader_.gcount());
  if (got != want) return fail("could not read {} back", file_.path());
  std::lock_guard lock(mu_);
  read_ += got;
  return got;
}

}  // namespace mervanto
