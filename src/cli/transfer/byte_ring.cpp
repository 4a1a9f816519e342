/*
 * Copies bytes into and out of a fixed ring in which head_ and used_ alone tell which bytes are
 * live.
 */
#include "cli/transfer/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace mervanto {

// A capacity of zero would make the modulo in put and take divide by zero.
ByteRing::ByteRing(size_t capacity) : bytes_(std::max<size_t>(capacity, 1)) {}

size_t ByteRing::put(std::string_view data) {
  size_t n = std::min(data.size(), bytes_.size() - used_);
  // At most two copies: up to the end of the ring, then from its start.
  for (size_t done = 0; done < n;) {
    // With 8 bytes, head_ 6 and used_ 1, putting 4 copies one byte to 7, then three from 0.
    size_t at = (head_ + used_) % bytes_.size();
    size_t piece = std::min(n - done, bytes_.size() - at);
    std::memcpy(bytes_.data() + at, data.data() + done, piece);
    used_ += piece;
    done += piece;
  }
  return n;
}

size_t ByteRing::take(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), used_);
  for (size_t done = 0; done < n;) {
    size_t piece = std::min(n - done, bytes_.size() - head_);
    std::memcpy(buf.data() + done, bytes_.data() + head_, piece);
    head_ = (head_ + piece) % bytes_.size();
    used_ -= piece;
    done += piece;
  }
  return n;
}

}  // namespace mervanto
