// The OpenPGP hash table and the one-shot digest, shared by both crypto
// backends; the streaming Hasher lives in the backend files.
#include "openpgp/crypto/hash.h"

#include <array>

namespace mervanto::openpgp {

namespace {

struct HashInfo {
  HashAlgo algo;
  std::string_view name;
  size_t size;
};

constexpr std::array<HashInfo, 9> kHashes{{
    {HashAlgo::md5, "MD5", 16},
    {HashAlgo::sha1, "SHA-1", 20},
    {HashAlgo::ripemd160, "RIPEMD-160", 20},
    {HashAlgo::sha256, "SHA-256", 32},
    {HashAlgo::sha384, "SHA-384", 48},
    {HashAlgo::sha512, "SHA-512", 64},
    {HashAlgo::sha224, "SHA-224", 28},
    {HashAlgo::sha3_256, "SHA3-256", 32},
    {HashAlgo::sha3_512, "SHA3-512", 64},
}};

const HashInfo* info(HashAlgo algo) {
  for (const auto& h : kHashes)
    if (h.algo == algo) return &h;
  return nullptr;
}

}  // namespace

std::optional<HashAlgo> hashAlgoFromId(uint8_t id) {
  for (const auto& h : kHashes)
    if (static_cast<uint8_t>(h.algo) == id) return h.algo;
  return std::nullopt;
}

std::string_view hashName(HashAlgo algo) {
  const HashInfo* h = info(algo);
  return h ? h->name : "unknown hash";
}

size_t hashSize(HashAlgo algo) {
  const HashInfo* h = info(algo);
  return h ? h->size : 0;
}

namespace crypto {

Result<Bytes> digest(HashAlgo algo, ByteView data) {
  auto h = Hasher::create(algo);
  if (!h) return fail(h.error());
  h->update(data);
  return h->finish();
}

}  // namespace crypto
}  // namespace mervanto::openpgp
