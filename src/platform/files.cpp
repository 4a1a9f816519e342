// The parts of file handling that are the same on every system.
#include <random>

#include "platform/files.h"
#include "platform/files_system.h"

namespace mervanto {

Result<TempFile> TempFile::create(const std::string& dir, std::string_view pattern) {
  if (pattern.find_first_of(files_system::kSeparators) != std::string_view::npos) {
    return fail("createtemp {}: pattern contains path separator", pattern);
  }
  size_t star = pattern.rfind('*');
  std::string_view prefix =
      pattern.substr(0, star == std::string_view::npos ? pattern.size() : star);
  std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  std::string base = dir.empty() ? tempDir() : dir;
  if (base.empty() || files_system::kSeparators.find(base.back()) == std::string_view::npos) {
    base += files_system::kSeparators.back();
  }

  // One generator per thread: a shared one would be a data race between
  // the download's spool and the other steps making files at once.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = base;
    name += prefix;
    name += std::to_string(rng());
    name += suffix;
    // An interrupt waits until the new file is registered for removal.
    auto hold = holdInterrupts();
    auto handle = files_system::createNew(name);
    if (!handle) return fail(handle.error());
    if (*handle) return TempFile(std::move(name), **handle);
  }
  return fail("createtemp {}{}*{}: file already exists", base, prefix, suffix);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  const std::string_view seps = files_system::kSeparators;
  while (path.size() > 1 && seps.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  size_t last = path.find_last_of(seps);
  if (last == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(last + 1));
}

std::string withoutTrailingDots(std::string_view path) {
  const std::string_view seps = files_system::kSeparators;
  auto isSep = [&](char c) { return seps.find(c) != std::string_view::npos; };
  std::string_view rest = path;
  for (;;) {
    std::string_view shorter = rest;
    while (!shorter.empty() && isSep(shorter.back())) shorter.remove_suffix(1);
    if (shorter.size() >= 2 && shorter.back() == '.' && isSep(shorter[shorter.size() - 2])) {
      shorter.remove_suffix(1);
    } else if (shorter == ".") {
      return std::string(path.substr(0, 1));  // ".", "./", "./."
    }
    // A root stays one separator; a drive keeps its separator ("C:" alone
    // means that drive's current folder).
    if (shorter.empty()) return std::string(rest.substr(0, 1));
    if (shorter.back() == ':' || shorter == rest) break;
    rest = shorter;
  }
  return std::string(rest);
}

TempFile::TempFile(std::string path, intptr_t handle)
    : path_(std::move(path)), handle_(handle), removal_([this] { removeNow(); }) {}

void TempFile::removeNow() {
  // Closed first: Windows deletes no file that a handle without
  // FILE_SHARE_DELETE holds open, and the file's own handle is one (so that
  // no other program removes it meanwhile).
  if (handle_ != -1) fileCalls().close(handle_);
  handle_ = -1;
  if (!path_.empty()) (void)removeFile(path_);
}

Result<> TempFile::renameTo(const std::string& target) {
  // Renamed and forgotten in one step, so that an interrupt never removes
  // the finished file, nor misses the temporary one.
  auto hold = holdInterrupts();
  if (auto moved = renameFile(path_, target); !moved) return moved;
  path_.clear();
  removal_.release();
  releaseMark();
  return {};
}

Result<bool> TempFile::publishAs(const std::string& target) {
  auto hold = holdInterrupts();
  auto moved = renameNoReplace(path_, target);
  if (!moved || !*moved) return moved;
  path_.clear();
  removal_.release();
  releaseMark();
  return true;
}

TempFile::TempFile(TempFile&& o) noexcept : handle_(-1) {
  // The interrupt's step works on the object that has the file: it moves
  // here with it, in one step as far as an interrupt can tell.
  auto hold = holdInterrupts();
  path_ = std::move(o.path_);
  handle_ = o.handle_;
  mark_ = o.mark_;
  o.handle_ = -1;
  o.mark_ = -1;
  o.path_.clear();
  o.removal_.release();
  removal_ = OnInterrupt([this] { removeNow(); });
}

}  // namespace mervanto
