// Reading a 4096-bit RSA key made by gpg and checking one detached signature
// over a transition statement, beside what OpenSSL alone spends on the same
// work: building the RSA key from its numbers and verifying each RSA
// signature involved (the user ID self-signature, the subkey binding, the
// statement's signature), plus the hashing (SHA-1 fingerprints, SHA-256 over
// the signed bytes). The difference is our own time: armor, packets, parsing,
// validity rules.
//
//   bench_keys_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "openpgp/armor.h"
#include "openpgp/detached.h"
#include "openpgp/packet.h"
#include "openpgp/key_reader.h"
#include "openpgp/read_key.h"
#include "openpgp/signature.h"
#include "openpgp/statement.h"
#include "support/gpg_home.h"

namespace mervanto::openpgp {
namespace {

struct Fixture {
  std::string armoredKey;
  std::string fingerprint;
  std::string statement;
  std::string signature;
  // For the OpenSSL-only baseline: the RSA numbers, and per RSA signature the
  // digest and the signature value, padded to the modulus size.
  Bytes n, e;
  struct RsaCheck {
    HashAlgo hash;
    Bytes digest, signature;
  };
  std::vector<RsaCheck> rsaChecks;
  std::vector<Bytes> hashedInputs;  // what is hashed, by algorithm
  std::vector<HashAlgo> hashAlgos;
};

Bytes padded(ByteView v, size_t size) {
  Bytes out(size - v.size(), 0);
  append(out, v);
  return out;
}

Bytes digestOver(const Signature& sig, ByteView data) {
  auto h = startSignatureHash(sig);
  h->update(data);
  h->update(signatureTrailer(sig));
  return h->finish();
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    const test::GeneratedKey& made = test::cachedKey("rsa4096");
    f.armoredKey = made.publicKey;
    f.fingerprint = made.fingerprint;
    f.statement = transitionStatement("ann@example.org", made.fingerprint, made.fingerprint,
                                      Time::fromUnix(1735689600));
    test::GpgHome home;
    home.importKey(made.secretKey);
    f.signature = home.detachSign(made.fingerprint, f.statement);

    // Record what the RSA checks are, to redo them with OpenSSL alone.
    Key key = *parsePublicKey(f.armoredKey, "");
    f.n = key.primary.mpis[0];
    f.e = key.primary.mpis[1];
    size_t size = f.n.size();
    const Signature& self = *key.userIds[0].selfSignature();
    f.rsaChecks.push_back({*self.hash(),
                           digestOver(self, userIdSignedData(key.primary, key.userIds[0].data, false, 4)),
                           padded(self.mpis[0], size)});
    const Signature& binding = *key.subkeys[0].binding();
    f.rsaChecks.push_back({*binding.hash(),
                           digestOver(binding, subkeySignedData(key.primary, key.subkeys[0].key)),
                           padded(binding.mpis[0], size)});
    auto block = decodeArmor(f.signature);
    PacketReader reader(block->data);
    Signature sig = *parseSignature(reader.next()->body);
    f.rsaChecks.push_back({*sig.hash(), digestOver(sig, asBytes(f.statement)), padded(sig.mpis[0], size)});
    for (const PublicKey* k : {&key.primary, &key.subkeys[0].key}) {
      f.hashedInputs.push_back(keyHashPrefix(*k));
      f.hashAlgos.push_back(HashAlgo::sha1);
    }
    return f;
  }();
  return f;
}

void BM_ReadKeyAndCheckSignature(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto key = parsePublicKey(f.armoredKey, f.fingerprint);
    if (!key) state.SkipWithError(key.error().message().c_str());
    auto ok = checkDetached(*key, f.statement, f.signature);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ReadKeyAndCheckSignature)->Unit(benchmark::kMicrosecond);

// The same cryptographic work done straight with OpenSSL.
void BM_OpenSslAlone(benchmark::State& state) {
  const Fixture& f = fixture();
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    for (size_t i = 0; i < f.hashedInputs.size(); ++i)
      EVP_Digest(f.hashedInputs[i].data(), f.hashedInputs[i].size(), out, nullptr, sha1, nullptr);
    // Each check also hashes the bytes it covers (the statement for the last).
    EVP_Digest(f.statement.data(), f.statement.size(), out, nullptr, sha256, nullptr);
    for (const auto& [hash, digest, sig] : f.rsaChecks) {
      EVP_MD* md = EVP_MD_fetch(nullptr, std::string(hashName(hash)).c_str(), nullptr);
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      BIGNUM* n = BN_bin2bn(f.n.data(), int(f.n.size()), nullptr);
      BIGNUM* e = BN_bin2bn(f.e.data(), int(f.e.size()), nullptr);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      EVP_PKEY* pkey = nullptr;
      EVP_PKEY_fromdata_init(from);
      EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
      EVP_PKEY_verify_init(ctx);
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx, md);
      int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
      if (ok != 1) state.SkipWithError("baseline verification failed");
      EVP_PKEY_CTX_free(ctx);
      EVP_PKEY_free(pkey);
      EVP_PKEY_CTX_free(from);
      OSSL_PARAM_free(params);
      BN_free(n);
      BN_free(e);
      OSSL_PARAM_BLD_free(bld);
      EVP_MD_free(md);
    }
  }
  EVP_MD_free(sha256);
  EVP_MD_free(sha1);
}
BENCHMARK(BM_OpenSslAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mervanto::openpgp

BENCHMARK_MAIN();
