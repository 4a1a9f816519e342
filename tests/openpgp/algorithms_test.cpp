// Every public-key algorithm and curve we verify, on keys and detached
// signatures made by the test builder, with every hash we implement.
#include <gtest/gtest.h>

#include "openpgp/armor.h"
#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "openpgp/validity.h"
#include "support/pgp_builder.h"

namespace mervanto::openpgp {
namespace {

using crypto::Curve;
using test::KeyBuilder;
using test::KeySpec;
using test::SigOptions;

// Undoes the armor, takes the first packet and parses its body as a signature. The steps are
// checked with EXPECT because the ASSERT macros only work in functions that return void.
Signature firstSignature(const std::string& armored) {
  auto block = decodeArmor(armored);
  EXPECT_TRUE(block);
  PacketReader reader(block->data);
  auto packet = reader.next();
  EXPECT_TRUE(packet);
  auto sig = parseSignature(packet->body);
  EXPECT_TRUE(sig) << (sig ? "" : sig.error().message());
  return *sig;
}

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct AlgoCase {
  const char* name;
  KeySpec spec;
};

class SigningAlgorithms : public ::testing::TestWithParam<AlgoCase> {};

TEST_P(SigningAlgorithms, KeyReadsAndSignaturesVerify) {
  const test::TestKey& primary = test::cachedTestKey(GetParam().spec);
  std::string armored = KeyBuilder(primary).userId("Tess <tess@example.org>").armored();
  auto keys = readArmoredKeys(armored);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  // A reference into keys, which therefore has to live as long as key is used.
  const Key& key = (*keys)[0];
  ASSERT_EQ(key.userIds.size(), 1u);
  ASSERT_EQ(key.userIds[0].selfSignatures.size(), 1u) << "self-signature did not verify";

  // Mixes a bare LF, a CRLF and a last line without an ending, so binary and text signatures hash
  // different bytes for the same data.
  const std::string data = "line one\nline two\r\nend";
  for (HashAlgo hash : {HashAlgo::md5, HashAlgo::sha1, HashAlgo::ripemd160, HashAlgo::sha224,
                        HashAlgo::sha256, HashAlgo::sha384, HashAlgo::sha512, HashAlgo::sha3_256,
                        HashAlgo::sha3_512}) {
    SCOPED_TRACE(std::string(hashName(hash)));
    SigOptions opt;
    opt.hash = hash;
    for (SigType type : {SigType::binary, SigType::text}) {
      Signature sig = firstSignature(test::detachedSignature(primary, data, opt, type));
      // Compares addresses: the signer found must be the primary key inside this very object, not
      // an equal copy.
      EXPECT_EQ(findSigner(key, sig), &key.primary);
      // Version 6 signatures may not use the broken hashes at all.
      bool broken = hash == HashAlgo::md5 || hash == HashAlgo::sha1 || hash == HashAlgo::ripemd160;
      if (key.primary.version == 6 && broken) {
        // The signature was made properly and its signer is found, so the refusal comes from the
        // rule about the hash. The checks below expect success and are skipped.
        EXPECT_FALSE(verifySignatureOver(key.primary, sig, asBytes(data)));
        continue;
      }
      auto good = verifySignatureOver(key.primary, sig, asBytes(data));
      EXPECT_TRUE(good) << good.error().message();
      // One letter differs ("tw0") and the length is the same, so only the hash can reveal the
      // change.
      EXPECT_FALSE(verifySignatureOver(key.primary, sig, asBytes("line one\nline tw0\r\nend")));
    }
  }
  // A text signature does not depend on the line ending convention.
  Signature text = firstSignature(test::detachedSignature(primary, "a\nb\n", {}, SigType::text));
  // Signed with LF and checked with CRLF: text signatures are hashed with each line ending turned
  // into CRLF, so both forms give the same digest.
  EXPECT_TRUE(verifySignatureOver(key.primary, text, asBytes("a\r\nb\r\n")));
}

// Each entry runs the whole test above: nine hashes times two signature types make 18 signatures,
// plus the line-ending one. The two version 6 entries are the ones that reach the branch for
// broken hashes.
INSTANTIATE_TEST_SUITE_P(
    All, SigningAlgorithms,
    ::testing::Values(
        AlgoCase{"rsa2048", {.algorithm = PubAlgo::rsa, .rsaBits = 2048}},
        AlgoCase{"ecdsa_p256", {.algorithm = PubAlgo::ecdsa, .curve = Curve::p256}},
        AlgoCase{"ecdsa_p384", {.algorithm = PubAlgo::ecdsa, .curve = Curve::p384}},
        AlgoCase{"ecdsa_p521", {.algorithm = PubAlgo::ecdsa, .curve = Curve::p521}},
        AlgoCase{"ecdsa_bp256", {.algorithm = PubAlgo::ecdsa, .curve = Curve::brainpoolP256r1}},
        AlgoCase{"ecdsa_bp384", {.algorithm = PubAlgo::ecdsa, .curve = Curve::brainpoolP384r1}},
        AlgoCase{"ecdsa_bp512", {.algorithm = PubAlgo::ecdsa, .curve = Curve::brainpoolP512r1}},
        AlgoCase{"ecdsa_secp256k1", {.algorithm = PubAlgo::ecdsa, .curve = Curve::secp256k1}},
        AlgoCase{"eddsa_legacy", {.algorithm = PubAlgo::eddsaLegacy}},
        AlgoCase{"ed25519", {.algorithm = PubAlgo::ed25519}},
        AlgoCase{"ed448", {.algorithm = PubAlgo::ed448}},
        AlgoCase{"ed25519_v6", {.algorithm = PubAlgo::ed25519, .version = 6}},
        AlgoCase{"ed448_v6", {.algorithm = PubAlgo::ed448, .version = 6}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervanto::openpgp
