/*
 * Implements the streaming Hasher on a libgcrypt digest handle held in Impl. The handle is opened
 * by create, fed by update, duplicated by copy and read once by finish, which looks the algorithm
 * number up again from algo_.
 */
#include "openpgp/crypto/hash.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

struct Hasher::Impl {
  MdHandlePtr md;
};

Hasher::Hasher(HashAlgo algo, std::unique_ptr<Impl> impl) : algo_(algo), impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Result<Hasher> Hasher::create(HashAlgo algo) {
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  int id = gcryptHash(algo);
  // Two separate refusals: a hash with no libgcrypt number, and one the library knows but does not
  // offer in its current build or mode.
  if (id == GCRY_MD_NONE || gcry_md_test_algo(id) != 0)
    return fail("hash algorithm {} is not available", static_cast<int>(algo));
  gcry_md_hd_t raw = nullptr;
  if (gcry_md_open(&raw, id, 0) != 0) return fail("could not start a {} hash", hashName(algo));
  auto impl = std::make_unique<Impl>();
  impl->md.reset(raw);
  return Hasher(algo, std::move(impl));
}

void Hasher::update(ByteView data) {
  if (!data.empty()) gcry_md_write(impl_->md.get(), data.data(), data.size());
}

Result<Hasher> Hasher::copy() const {
  gcry_md_hd_t raw = nullptr;
  if (gcry_md_copy(&raw, impl_->md.get()) != 0)
    return fail("could not copy a {} hash", hashName(algo_));
  auto impl = std::make_unique<Impl>();
  impl->md.reset(raw);
  return Hasher(algo_, std::move(impl));
}

Bytes Hasher::finish() {
  int id = gcryptHash(algo_);
  // Reading finalises the hash and returns a pointer into the handle, so the bytes are copied into
  // a Bytes that can outlive it.
  const unsigned char* d = gcry_md_read(impl_->md.get(), id);
  if (!d) return {};
  return Bytes(d, d + gcry_md_get_algo_dlen(id));
}

}  // namespace mervanto::openpgp::crypto
