#pragma once
// Byte streams between the stages of a pipeline: gpg's output into the
// encryption, a decrypting pipe into the signature check, a download into a
// file. Each stage moves fixed-size chunks, so no file is ever held in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buf.size() bytes. Gives 0 only at the end of the stream
  // (or for an empty buf); fewer bytes than asked for do not mean the end.
  virtual Result<size_t> read(MutableBytes buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of data or fails.
  virtual Result<> write(Bytes data) = 0;
};

// A sink whose output is complete only after close(); whatever was written is
// incomplete until then.
class ClosingSink : public ByteSink {
 public:
  virtual Result<> close() = 0;
};

// Reads until buf is full or the source ends; gives the number of bytes read.
inline Result<size_t> readFull(ByteSource& in, MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = in.read(buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// A source over bytes held elsewhere, which must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(data) {}
  explicit MemorySource(std::string_view data) : data_(asBytes(data)) {}
  Result<size_t> read(MutableBytes buf) override {
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  Bytes data_;
};

// A sink that collects everything in a string (small messages and tests).
class StringSink final : public ByteSink {
 public:
  Result<> write(Bytes data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string text;
};

}  // namespace mervanto
