#include "openpgp/crypto/rsa.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

namespace {

struct RsaKey {
  SexpPtr sexp;
  size_t size;  // bytes of the modulus
};

Result<RsaKey> rsaKey(ByteView n, ByteView e) {
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  auto mn = toMpi(n);
  auto me = toMpi(e);
  if (!mn || !me || gcry_mpi_cmp_ui(mn->get(), 0) == 0) return fail("invalid RSA public key");
  auto sexp =
      buildSexp("RSA public key", "(public-key(rsa(n%m)(e%m)))", mn->get(), me->get());
  if (!sexp) return fail(sexp.error());
  return RsaKey{std::move(*sexp), (gcry_mpi_get_nbits(mn->get()) + 7) / 8};
}

// libgcrypt 1.10 knows no DigestInfo for SHA-3 and refuses it with the pkcs1
// flag; for those we write it ourselves (the prefixes RFC 9580 lists) and
// only the padding is left to libgcrypt.
Bytes sha3DigestInfo(HashAlgo hash, ByteView digest) {
  Bytes out;
  if (hash == HashAlgo::sha3_256)
    out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
           0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04, 0x20};
  else if (hash == HashAlgo::sha3_512)
    out = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
           0x65, 0x03, 0x04, 0x02, 0x0a, 0x05, 0x00, 0x04, 0x40};
  else
    return out;
  if (digest.size() != hashSize(hash)) return {};
  append(out, digest);
  return out;
}

Result<SexpPtr> signatureInput(HashAlgo hash, ByteView digest) {
  if (hash == HashAlgo::sha3_256 || hash == HashAlgo::sha3_512) {
    Bytes info = sha3DigestInfo(hash, digest);
    return buildSexp("RSA signature input", "(data(flags pkcs1-raw)(value %b))", sexpLength(info),
                     info.data());
  }
  // The pkcs1 flag wraps the digest in the DigestInfo of the named hash.
  return buildSexp("RSA signature input", "(data(flags pkcs1)(hash %s %b))",
                   gcry_md_algo_name(gcryptHash(hash)), sexpLength(digest), digest.data());
}

}  // namespace

Result<> rsaVerify(ByteView n, ByteView e, HashAlgo hash, ByteView digest, ByteView signature) {
  auto key = rsaKey(n, e);
  if (!key) return fail(key.error());
  auto s = toMpi(signature);
  if (!s) return fail("the signature does not match");
  auto data = signatureInput(hash, digest);
  auto sig = buildSexp("RSA signature", "(sig-val(rsa(s%m)))", s->get());
  if (!data || !sig) return fail("the signature does not match");
  return verifySexp(*sig, *data, key->sexp);
}

Result<Bytes> rsaEncrypt(ByteView n, ByteView e, ByteView message) {
  auto key = rsaKey(n, e);
  if (!key) return fail(key.error());
  auto data = buildSexp("RSA message", "(data(flags pkcs1)(value %b))", sexpLength(message),
                        message.data());
  if (!data) return fail("RSA encryption failed");
  gcry_sexp_t raw = nullptr;
  if (gcry_pk_encrypt(&raw, data->get(), key->sexp.get()) != 0)
    return fail("RSA encryption failed");
  SexpPtr result(raw);
  SexpPtr a(gcry_sexp_find_token(result.get(), "a", 0));
  MpiPtr value(a ? gcry_sexp_nth_mpi(a.get(), 1, GCRYMPI_FMT_USG) : nullptr);
  if (!value) return fail("RSA encryption failed");
  // As long as the modulus, like every RSA ciphertext OpenPGP writes.
  return mpiBytes(value.get(), key->size);
}

}  // namespace mervanto::openpgp::crypto
