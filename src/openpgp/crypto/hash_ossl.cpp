#include "openpgp/crypto/hash.h"

#include <array>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp {

namespace {

struct HashInfo {
  HashAlgo algo;
  std::string_view name;
  const char* osslName;
  size_t size;
};

constexpr std::array<HashInfo, 9> kHashes{{
    {HashAlgo::md5, "MD5", "MD5", 16},
    {HashAlgo::sha1, "SHA-1", "SHA1", 20},
    {HashAlgo::ripemd160, "RIPEMD-160", "RIPEMD-160", 20},
    {HashAlgo::sha256, "SHA-256", "SHA2-256", 32},
    {HashAlgo::sha384, "SHA-384", "SHA2-384", 48},
    {HashAlgo::sha512, "SHA-512", "SHA2-512", 64},
    {HashAlgo::sha224, "SHA-224", "SHA2-224", 28},
    {HashAlgo::sha3_256, "SHA3-256", "SHA3-256", 32},
    {HashAlgo::sha3_512, "SHA3-512", "SHA3-512", 64},
}};

const HashInfo* info(HashAlgo algo) {
  for (const auto& h : kHashes)
    if (h.algo == algo) return &h;
  return nullptr;
}

// Fetching an EVP_MD is a provider lookup; do it once per algorithm.
const EVP_MD* fetched(HashAlgo algo) {
  static const std::array<crypto::MdPtr, kHashes.size()> cache = [] {
    std::array<crypto::MdPtr, kHashes.size()> mds;
    for (size_t i = 0; i < kHashes.size(); ++i)
      mds[i].reset(EVP_MD_fetch(nullptr, kHashes[i].osslName, nullptr));
    return mds;
  }();
  for (size_t i = 0; i < kHashes.size(); ++i)
    if (kHashes[i].algo == algo) return cache[i].get();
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

const EVP_MD* osslDigest(HashAlgo algo) { return fetched(algo); }

struct Hasher::Impl {
  MdCtxPtr ctx;
};

Hasher::Hasher(HashAlgo algo, std::unique_ptr<Impl> impl) : algo_(algo), impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Result<Hasher> Hasher::create(HashAlgo algo) {
  const EVP_MD* md = fetched(algo);
  if (!md) return fail("hash algorithm {} is not available", static_cast<int>(algo));
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_MD_CTX_new());
  if (!impl->ctx || EVP_DigestInit_ex2(impl->ctx.get(), md, nullptr) != 1)
    return fail("could not start a {} hash", hashName(algo));
  return Hasher(algo, std::move(impl));
}

void Hasher::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

Result<Hasher> Hasher::copy() const {
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_MD_CTX_new());
  if (!impl->ctx || EVP_MD_CTX_copy_ex(impl->ctx.get(), impl_->ctx.get()) != 1)
    return fail("could not copy a {} hash", hashName(algo_));
  return Hasher(algo_, std::move(impl));
}

Bytes Hasher::finish() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &n);
  out.resize(n);
  return out;
}

Result<Bytes> digest(HashAlgo algo, ByteView data) {
  auto h = Hasher::create(algo);
  if (!h) return fail(h.error());
  h->update(data);
  return h->finish();
}

}  // namespace crypto
}  // namespace mervanto::openpgp
