#pragma once
// A large buffer mapped for itself alone: its pages are taken as they are
// first written, and all of it goes back to the system when it goes. A heap
// block of a megabyte or more, once freed, tends to stay with the process
// (in one arena per worker thread), so the relay's memory would follow the
// number of threads rather than the transfers in progress.
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>

namespace mervanto::relay {

class MappedBytes {
 public:
  // Throws std::bad_alloc when the system has no room: as new would.
  explicit MappedBytes(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~MappedBytes() {
    if (data_) ::munmap(data_, size_);
  }
  MappedBytes(MappedBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace mervanto::relay
