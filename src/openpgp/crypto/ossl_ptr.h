#pragma once
// OpenSSL objects owned by unique_ptr, each with the matching free function.
// Included only by the *_ossl.cpp files.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace mervanto::openpgp::crypto {

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using MdPtr = OsslPtr<EVP_MD, EVP_MD_free>;
using BignumPtr = OsslPtr<BIGNUM, BN_free>;
using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using EcdsaSigPtr = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;

}  // namespace mervanto::openpgp::crypto

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/crypto/hash.h"

namespace mervanto::openpgp::crypto {

// The fetched digest for an OpenPGP hash (owned by hash_ossl.cpp's cache).
const EVP_MD* osslDigest(HashAlgo algo);

// A public key of the given OpenSSL type ("RSA", "DSA", "EC") from parameters.
Result<PkeyPtr> publicKeyFromParams(const char* type, OSSL_PARAM_BLD* bld);

// Verifies a signature over a digest with a plain EVP_PKEY_verify; md may be
// null where the algorithm does not bind the digest's type.
Result<> verifyDigest(EVP_PKEY* key, const EVP_MD* md, int rsaPadding, ByteView digest,
                      ByteView signature);

// The DER SEQUENCE of two INTEGERs that DSA and ECDSA signatures travel in.
Result<Bytes> derSignature(ByteView r, ByteView s);

}  // namespace mervanto::openpgp::crypto
