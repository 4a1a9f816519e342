// libgcrypt's set-up and the steps its public-key checks share.
#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

namespace {

// The oldest release with every primitive this backend uses.
constexpr const char* kMinVersion = "1.10.0";

}  // namespace

Result<> gcryptReady() {
  static const bool ready = [] {
    if (!gcry_check_version(kMinVersion)) return false;
    // Another part of the process may have set the library up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    // Private keys never enter this process (gpg holds them); the secrets
    // here are one message's session key and ephemeral key. Secure memory
    // would need the right to lock pages and complains without it.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready)
    return fail("libgcrypt {} or newer is needed, this is {}", kMinVersion,
                gcry_check_version(nullptr));
  return {};
}

int gcryptHash(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::md5: return GCRY_MD_MD5;
    case HashAlgo::sha1: return GCRY_MD_SHA1;
    case HashAlgo::ripemd160: return GCRY_MD_RMD160;
    case HashAlgo::sha256: return GCRY_MD_SHA256;
    case HashAlgo::sha384: return GCRY_MD_SHA384;
    case HashAlgo::sha512: return GCRY_MD_SHA512;
    case HashAlgo::sha224: return GCRY_MD_SHA224;
    case HashAlgo::sha3_256: return GCRY_MD_SHA3_256;
    case HashAlgo::sha3_512: return GCRY_MD_SHA3_512;
  }
  return GCRY_MD_NONE;
}

Result<MpiPtr> toMpi(ByteView magnitude) {
  gcry_mpi_t raw = nullptr;
  if (gcry_mpi_scan(&raw, GCRYMPI_FMT_USG, magnitude.data(), magnitude.size(), nullptr) != 0)
    return fail("invalid number");
  return MpiPtr(raw);
}

Bytes mpiBytes(gcry_mpi_t mpi, size_t width) {
  size_t len = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &len, mpi) != 0) return {};
  size_t pad = width > len ? width - len : 0;
  Bytes out(pad + len, 0);
  if (len > 0 && gcry_mpi_print(GCRYMPI_FMT_USG, out.data() + pad, len, &len, mpi) != 0) return {};
  return out;
}

Result<> verifySexp(const SexpPtr& signature, const SexpPtr& data, const SexpPtr& key) {
  if (gcry_pk_verify(signature.get(), data.get(), key.get()) != 0)
    return fail("the signature does not match");
  return {};
}

Bytes leftmostBits(ByteView digest, unsigned bits) {
  if (digest.size() * 8 <= bits) return Bytes(digest.begin(), digest.end());
  size_t bytes = (bits + 7) / 8;
  Bytes out(digest.begin(), digest.begin() + static_cast<ptrdiff_t>(bytes));
  unsigned shift = static_cast<unsigned>(bytes * 8 - bits);
  if (shift == 0) return out;
  // Shift the whole big-endian number right, carrying bits between bytes.
  for (size_t i = out.size(); i-- > 0;) {
    uint8_t carry = i > 0 ? static_cast<uint8_t>(out[i - 1] << (8 - shift)) : 0;
    out[i] = static_cast<uint8_t>((out[i] >> shift) | carry);
  }
  return out;
}

}  // namespace mervanto::openpgp::crypto
