#pragma once
// libgcrypt objects owned by unique_ptr, the library's one-time set-up, and
// the shared steps of the public-key checks. Included only by the
// *_gcrypt.cpp files.
#include <gcrypt.h>

#include <memory>
#include <type_traits>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/crypto/hash.h"

namespace mervanto::openpgp::crypto {

// Handles in libgcrypt are pointers to opaque structs; Free releases one.
template <class H, void (*Free)(H)>
struct GcryDeleter {
  void operator()(H h) const { Free(h); }
};
template <class H, void (*Free)(H)>
using GcryPtr = std::unique_ptr<std::remove_pointer_t<H>, GcryDeleter<H, Free>>;

using SexpPtr = GcryPtr<gcry_sexp_t, gcry_sexp_release>;
using MpiPtr = GcryPtr<gcry_mpi_t, gcry_mpi_release>;
using MpiPointPtr = GcryPtr<gcry_mpi_point_t, gcry_mpi_point_release>;
using EcCtxPtr = GcryPtr<gcry_ctx_t, gcry_ctx_release>;
using MdHandlePtr = GcryPtr<gcry_md_hd_t, gcry_md_close>;
using CipherHandlePtr = GcryPtr<gcry_cipher_hd_t, gcry_cipher_close>;

// Checks the library's version and finishes its initialisation, once per
// process; every entry point of the backend calls it before anything else.
Result<> gcryptReady();

// libgcrypt's number for an OpenPGP hash.
int gcryptHash(HashAlgo algo);

// Builds an S-expression; arguments as gcry_sexp_build takes them (%b takes
// an int length and a pointer). what names the thing for the error.
template <class... Args>
Result<SexpPtr> buildSexp(const char* what, const char* format, Args... args) {
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, format, args...) != 0) return fail("invalid {}", what);
  return SexpPtr(raw);
}

// A big-endian magnitude as an MPI, and back, left-padded to width bytes
// (0: as short as the number allows).
Result<MpiPtr> toMpi(ByteView magnitude);
Bytes mpiBytes(gcry_mpi_t mpi, size_t width = 0);

// gcry_pk_verify, with every refusal reported as a mismatch.
Result<> verifySexp(const SexpPtr& signature, const SexpPtr& data, const SexpPtr& key);

// The leftmost bits of a digest, as many as the group order has, as DSA and
// ECDSA take it.
Bytes leftmostBits(ByteView digest, unsigned bits);

// The length argument of %b.
inline int sexpLength(ByteView v) { return static_cast<int>(v.size()); }

}  // namespace mervanto::openpgp::crypto
