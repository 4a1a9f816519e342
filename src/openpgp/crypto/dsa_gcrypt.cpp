/*
 * Checks a DSA signature with libgcrypt: the key, the signature and the digest are turned into big
 * integers, packed into three S-expressions and handed to the verifier.
 */
#include "openpgp/crypto/dsa.h"

#include "openpgp/crypto/gcry_ptr.h"

namespace mervanto::openpgp::crypto {

Result<> dsaVerify(const DsaPublic& key, ByteView digest, ByteView r, ByteView s) {
  if (auto ready = gcryptReady(); !ready) return fail(ready.error());
  auto p = toMpi(key.p);
  auto q = toMpi(key.q);
  auto g = toMpi(key.g);
  auto y = toMpi(key.y);
  if (!p || !q || !g || !y) return fail("invalid DSA public key");
  auto sexp = buildSexp("DSA public key", "(public-key(dsa(p%m)(q%m)(g%m)(y%m)))", p->get(),
                        q->get(), g->get(), y->get());
  if (!sexp) return fail(sexp.error());
  auto mr = toMpi(r);
  auto ms = toMpi(s);
  // The raw flag means libgcrypt gets the number as it is, so the cut happens here: with a 256-bit
  // q, a 64-byte digest gives its first 32 bytes. q must have been checked by now.
  auto value = toMpi(leftmostBits(digest, gcry_mpi_get_nbits(q->get())));
  if (!mr || !ms || !value) return fail("invalid signature values");
  auto sig = buildSexp("signature values", "(sig-val(dsa(r%m)(s%m)))", mr->get(), ms->get());
  auto data = buildSexp("DSA signature input", "(data(flags raw)(value %m))", value->get());
  if (!sig) return fail(sig.error());
  if (!data) return fail(data.error());
  return verifySexp(*sig, *data, *sexp);
}

}  // namespace mervanto::openpgp::crypto
