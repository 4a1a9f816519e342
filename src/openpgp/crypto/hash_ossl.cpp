/*
 * Implements the streaming Hasher on an OpenSSL digest context and keeps the fetched digest
 * objects for the whole backend. A Hasher starts from a cached EVP_MD, gathers data in its own
 * context and gives the digest up in finish. The cache is filled on first use and also serves HKDF
 * through osslDigest.
 */
#include "openpgp/crypto/hash.h"

#include <array>
#include <utility>

#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp {

namespace {

// OpenSSL's names for the OpenPGP hashes.
constexpr std::array<std::pair<HashAlgo, const char*>, 9> kOsslNames{{
    {HashAlgo::md5, "MD5"},
    {HashAlgo::sha1, "SHA1"},
    {HashAlgo::ripemd160, "RIPEMD-160"},
    {HashAlgo::sha256, "SHA2-256"},
    {HashAlgo::sha384, "SHA2-384"},
    {HashAlgo::sha512, "SHA2-512"},
    {HashAlgo::sha224, "SHA2-224"},
    {HashAlgo::sha3_256, "SHA3-256"},
    {HashAlgo::sha3_512, "SHA3-512"},
}};

// Fetching an EVP_MD is a provider lookup; do it once per algorithm.
const EVP_MD* fetched(HashAlgo algo) {
  // Initialised once even when several threads arrive together. Entry i belongs to kOsslNames[i],
  // so both arrays must keep the same order. A digest that no provider offers leaves a null entry,
  // which create reports as unavailable; the lookup is not tried again later.
  static const std::array<crypto::MdPtr, kOsslNames.size()> cache = [] {
    std::array<crypto::MdPtr, kOsslNames.size()> mds;
    for (size_t i = 0; i < kOsslNames.size(); ++i)
      mds[i].reset(EVP_MD_fetch(nullptr, kOsslNames[i].second, nullptr));
    return mds;
  }();
  for (size_t i = 0; i < kOsslNames.size(); ++i)
    if (kOsslNames[i].first == algo) return cache[i].get();
  return nullptr;
}

}  // namespace

namespace crypto {

// The cache keeps ownership, so callers must not free the result, and they have to expect null.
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
  // The target must be an allocated context; the call then duplicates the running state, and both
  // hashers can go on separately.
  if (!impl->ctx || EVP_MD_CTX_copy_ex(impl->ctx.get(), impl_->ctx.get()) != 1)
    return fail("could not copy a {} hash", hashName(algo_));
  return Hasher(algo_, std::move(impl));
}

Bytes Hasher::finish() {
  // Starts with room for the longest digest and is then cut to the length reported, 32 bytes for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &n);
  out.resize(n);
  return out;
}

}  // namespace crypto
}  // namespace mervanto::openpgp
