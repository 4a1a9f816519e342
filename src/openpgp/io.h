#pragma once
// The two stream ends the OpenPGP code reads from and writes to, so that
// messages of any size move through fixed buffers.
#include <cstddef>
#include <span>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<> write(ByteView data) = 0;
};

// A sink that lends its own buffer, sparing the writer a copy: space()
// waits for room (at least `want` bytes where it can) and gives it, never
// empty; commit() hands over the first n bytes written there.
class LendingSink : public ByteSink {
 public:
  virtual Result<std::span<uint8_t>> space(size_t want) = 0;
  virtual void commit(size_t n) = 0;
};

// A sink whose output is complete only after close().
class ClosingSink : public ByteSink {
 public:
  virtual Result<> close() = 0;
};

// A source over bytes held elsewhere; they must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  ByteView data_;
};

// A sink that appends to a buffer it owns.
class BufferSink final : public ByteSink {
 public:
  Result<> write(ByteView data) override {
    append(bytes, data);
    return {};
  }
  Bytes bytes;
};

// A read buffer that starts small and doubles, up to a most, each time a
// read fills it: a short message costs a page, not the most, while a long
// one soon moves in large pieces.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t most, size_t first = 4096)
      : most_(most), bytes_(first < most ? first : most) {}
  std::span<uint8_t> space() { return bytes_; }
  // n bytes of space() were filled by the last read.
  void filled(size_t n) {
    if (n == bytes_.size() && bytes_.size() < most_)
      bytes_.resize(bytes_.size() * 2 < most_ ? bytes_.size() * 2 : most_);
  }

 private:
  size_t most_;
  Bytes bytes_;
};

// Reads exactly buf.size() bytes; fails when the stream ends first.
Result<> readFull(ByteSource& in, std::span<uint8_t> buf);

}  // namespace mervanto::openpgp
