#pragma once
// Streaming message digests by their OpenPGP hash algorithm numbers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp {

enum class HashAlgo : uint8_t {
  md5 = 1,
  sha1 = 2,
  ripemd160 = 3,
  sha256 = 8,
  sha384 = 9,
  sha512 = 10,
  sha224 = 11,
  sha3_256 = 12,
  sha3_512 = 14,
};

// The algorithm for an OpenPGP hash number, when it is one we implement.
std::optional<HashAlgo> hashAlgoFromId(uint8_t id);
// The name people see: "SHA-256", "SHA-1", "SHA3-512", ...
std::string_view hashName(HashAlgo algo);
size_t hashSize(HashAlgo algo);

namespace crypto {

class Hasher {
 public:
  static Result<Hasher> create(HashAlgo algo);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(ByteView data);
  void update(std::string_view text) { update(asBytes(text)); }
  // An independent copy of the state so far (for several trailers over one
  // body of data).
  Result<Hasher> copy() const;
  // The digest; the hasher is spent afterwards.
  Bytes finish();
  HashAlgo algo() const { return algo_; }

 private:
  struct Impl;
  Hasher(HashAlgo algo, std::unique_ptr<Impl> impl);
  HashAlgo algo_;
  std::unique_ptr<Impl> impl_;
};

// One-shot digest.
Result<Bytes> digest(HashAlgo algo, ByteView data);

}  // namespace crypto
}  // namespace mervanto::openpgp
