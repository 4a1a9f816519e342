#pragma once
// A fixed ring of bytes for the in-memory pipes between threads (the
// bounded pipe, the spool): copies in what fits and out what is there,
// wrapping around the end. Not synchronised: its owner holds the lock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mervanto {

class ByteRing {
 public:
  // At least one byte, whatever is asked.
  explicit ByteRing(size_t capacity);

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  bool full() const { return used_ == bytes_.size(); }

  // Copies in as much of data as fits; gives the count.
  size_t put(std::string_view data);
  // Copies out as much of what is there as buf holds; gives the count.
  size_t take(std::span<uint8_t> buf);

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;  // where the oldest byte is
  size_t used_ = 0;
};

}  // namespace mervanto
