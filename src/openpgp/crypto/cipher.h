#pragma once
// AES in full-block CFB mode with an all-zero IV, as OpenPGP's integrity-
// protected data packets use it: the random prefix in front of the plaintext
// takes the place of an IV, so one continuous stream covers prefix, data and
// the modification detection code.
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp::crypto {

class CfbStream {
 public:
  enum class Direction { encrypt, decrypt };

  // The key length picks AES-128, AES-192 or AES-256 (16, 24 or 32 bytes).
  static Result<CfbStream> open(Direction direction, ByteView key);

  CfbStream(CfbStream&&) noexcept;
  CfbStream& operator=(CfbStream&&) noexcept;
  ~CfbStream();

  // Transforms in into out, which must be at least as long; in and out may be
  // the same memory. Chunks of any size may follow each other: the stream
  // keeps its place inside a block.
  Result<> update(ByteView in, std::span<uint8_t> out);

 private:
  struct State;
  explicit CfbStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mervanto::openpgp::crypto
