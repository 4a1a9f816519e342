#include "cli/transfer/spool.h"

#include <algorithm>

namespace mervanto {

Spool::Spool(std::string dir, size_t memoryBytes, std::chrono::milliseconds patience)
    : dir_(std::move(dir)), patience_(patience), ring_(memoryBytes) {}

Result<> Spool::write(std::string_view data) {
  {
    std::unique_lock lock(mu_);
    if (refusal_) return Unexpected(*refusal_);
    // The ring only while the file holds nothing unread, so that its bytes
    // always come first.
    while (!data.empty() && fileWritten_ == fileRead_) {
      size_t n = ring_.put(data);
      if (n > 0) grown_.notify_one();
      data.remove_prefix(n);
      if (data.empty()) return {};
      // Full: wait for the reader, unless it has stopped reading for now.
      if (!shrunk_.wait_for(lock, patience_, [&] { return !ring_.full() || refusal_; })) break;
      if (refusal_) return Unexpected(*refusal_);
    }
  }
  return appendToFile(data);
}

void Spool::refuseWrites(Error why) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(why);
  shrunk_.notify_all();
}

Result<> Spool::appendToFile(std::string_view data) {
  // Only this (the writer's) thread makes and writes the file; the reader
  // looks at it only once fileWritten_ says there is something there.
  if (!file_) {
    auto made = TempFile::create(dir_, "mervanto-*.pgp");
    if (!made) return Unexpected(made.error());
    std::lock_guard lock(mu_);
    file_.emplace(std::move(*made));
  }
  if (auto r = file_->write(data); !r) return r;
  std::lock_guard lock(mu_);
  fileWritten_ += data.size();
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
  uint64_t inFile = 0;
  {
    std::unique_lock lock(mu_);
    grown_.wait(lock, [&] { return !ring_.empty() || fileWritten_ > fileRead_ || writerClosed_; });
    if (!ring_.empty()) {
      size_t n = ring_.take(buf);
      shrunk_.notify_one();
      return n;
    }
    inFile = fileWritten_ - fileRead_;
    if (inFile == 0) {
      if (writeError_) return Unexpected(*writeError_);
      return size_t{0};
    }
  }
  return readFromFile(buf, inFile);
}

Result<size_t> Spool::readFromFile(std::span<uint8_t> buf, uint64_t available) {
  const std::string& path = file_->path();
  if (!reader_) {
    // Unbuffered: a read-ahead could meet the end of what is written so far.
    auto opened = openForReading(path, 0);
    if (!opened) return fail("could not read {} back", path);
    reader_ = std::move(*opened);
  }
  // Only bytes the writer has handed to the system are read, so the stream
  // never meets an end that is not the real one.
  size_t want = static_cast<size_t>(std::min<uint64_t>(available, buf.size()));
  auto got = static_cast<size_t>(
      reader_->sgetn(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want)));
  if (got != want) return fail("could not read {} back", path);
  std::lock_guard lock(mu_);
  fileRead_ += got;
  return got;
}

}  // namespace mervanto
