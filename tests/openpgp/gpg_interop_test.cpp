// Keys and signatures made by real peers (gpg and sq), read and checked by
// our library: fingerprints as the tools print them, the key policy's
// verdict, and detached signatures over a transition statement.
#include <gtest/gtest.h>

#include "openpgp/detached.h"
#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/read_key.h"
#include "openpgp/statement.h"
#include "support/gpg_home.h"
#include "support/sq_tool.h"

namespace mervanto::openpgp {
namespace {

using test::GeneratedKey;
using test::GpgHome;

// One constant text, so that signing and checking use exactly the same bytes. The two fingerprints
// in it belong to no key used here, since a detached signature is checked against the bytes and
// not their meaning.
const std::string kStatement = transitionStatement(
    "ann@example.org", std::string(40, 'A'), std::string(40, 'B'), Time::fromUnix(1735689600));

// Success becomes an empty string, so a single EXPECT_EQ checks both the verdict and its reason,
// and a failing test prints that reason.
std::string errorOf(const Result<>& r) { return r ? "" : r.error().message(); }
std::string errorOf(const Result<Key>& r) { return r ? "" : r.error().message(); }

struct PeerCase {
  // Also the local part of the key's email address and the suffix of the test's name, so it must
  // hold only characters that gtest allows in names.
  const char* algo;
  std::string policy;  // empty: accepted
};

class GpgKeys : public ::testing::TestWithParam<PeerCase> {};

// Two readers are compared: parsePublicKey only parses, while readPublicKey also applies the
// policy. That is why a DSA key parses here and is still refused a few lines later.
TEST_P(GpgKeys, ReadWithTheirFingerprintUnderThePolicy) {
  const GeneratedKey& made = test::cachedKey(GetParam().algo);
  auto key = parsePublicKey(made.publicKey, made.fingerprint);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(fingerprintOf(*key), made.fingerprint);
  // The key has the domain in lower case, so this also shows that the domain's case is ignored.
  EXPECT_TRUE(hasEmail(*key, std::string(GetParam().algo) + "@EXAMPLE.org"));
  std::string want = GetParam().policy.empty()
                         ? ""
                         : "key " + groupFingerprint(made.fingerprint) +
                               " doesn't meet Mervanto's policy: " + GetParam().policy;
  EXPECT_EQ(errorOf(readPublicKey(made.publicKey, made.fingerprint)), want);
  // The secret key block reads as the same public key.
  auto fromSecret = parsePublicKey(made.secretKey, made.fingerprint);
  ASSERT_TRUE(fromSecret) << fromSecret.error().message();
  EXPECT_EQ(fromSecret->subkeys.size(), key->subkeys.size());

  // Its detached signature over a statement verifies, and only over it.
  GpgHome home;
  // Signing needs the secret key, and this new home starts without it.
  home.importKey(made.secretKey);
  std::string sig = home.detachSign(made.fingerprint, kStatement);
  // This holds for the keys refused above as well: checkDetached works on a parsed key and doesn't
  // apply the key policy again.
  EXPECT_EQ(errorOf(checkDetached(*key, kStatement, sig)), "");
  // A single added line feed must break the signature. Which error comes back is left open.
  EXPECT_NE(errorOf(checkDetached(*key, kStatement + "\n", sig)), "");
}

// RSA 3072 sits exactly on the minimum and passes. Both curves refused here are ECDSA, algorithm
// 19, so they share a message that names the algorithm and not the curve.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, GpgKeys,
    ::testing::Values(PeerCase{"ed25519", ""}, PeerCase{"rsa3072", ""}, PeerCase{"rsa4096", ""},
                      PeerCase{"rsa2048", "the main key is RSA 2048, below the 3072-bit minimum"},
                      PeerCase{"nistp256", "the main key uses an algorithm Mervanto doesn't accept (19)"},
                      PeerCase{"brainpoolP256r1", "the main key uses an algorithm Mervanto doesn't accept (19)"},
                      PeerCase{"dsa2048", "the main key uses an algorithm Mervanto doesn't accept (17)"}),
    [](const auto& info) { return std::string(info.param.algo); });

TEST(GpgSignatures, OtherKeyAndWeakHash) {
  GpgHome home;
  GeneratedKey ann = home.generate("Ann <ann@example.org>");
  GeneratedKey bob = home.generate("Bob <bob@example.org>");
  auto annKey = parsePublicKey(ann.publicKey, ann.fingerprint);
  auto bobKey = parsePublicKey(bob.publicKey, bob.fingerprint);
  ASSERT_TRUE(annKey && bobKey);
  // The same signature is checked against both keys. Since it passes with Bob's, the refusal with
  // Ann's can only come from the key.
  std::string byBob = home.detachSign(bob.fingerprint, kStatement);
  EXPECT_EQ(errorOf(checkDetached(*bobKey, kStatement, byBob)), "");
  EXPECT_EQ(errorOf(checkDetached(*annKey, kStatement, byBob)), "the signature was not made by this key");
  // The right key and the right text, so the hash is the only reason left to refuse it.
  std::string sha1 = home.detachSign(ann.fingerprint, kStatement, {"--digest-algo", "SHA1"});
  EXPECT_EQ(errorOf(checkDetached(*annKey, kStatement, sha1)), "the signature uses a hash weaker than SHA-256");
  // Well-formed armor of the wrong kind: the error names the block type it found.
  EXPECT_EQ(errorOf(checkDetached(*annKey, kStatement, ann.publicKey)),
            "expected a signature, got \"PGP PUBLIC KEY BLOCK\"");
}

TEST(GpgSignatures, DsaDigestLongerThanTheGroupIsCutToIt) {
  // SHA-512 over a DSA key whose q has fewer bits: only its leftmost bits count.
  const GeneratedKey& made = test::cachedKey("dsa2048");
  auto key = parsePublicKey(made.publicKey, made.fingerprint);
  ASSERT_TRUE(key) << key.error().message();
  GpgHome home;
  home.importKey(made.secretKey);
  // The option forces a digest longer than q, so the check has to shorten it the way gpg did.
  std::string sig = home.detachSign(made.fingerprint, kStatement, {"--digest-algo", "SHA512"});
  EXPECT_EQ(errorOf(checkDetached(*key, kStatement, sig)), "");
  // The shortened digest still depends on the whole text: one extra space makes the check fail.
  EXPECT_NE(errorOf(checkDetached(*key, kStatement + " ", sig)), "");
}

TEST(GpgKeysInTime, ExpiryAndRevocation) {
  GpgHome home;
  GeneratedKey made = home.generate("Eve <eve@example.org>", "ed25519", "2d");
  auto key = parsePublicKey(made.publicKey, made.fingerprint);
  ASSERT_TRUE(key);
  // gpg's colon listing gives the expiry in seconds since 1970 (field 7).
  std::string listing = home.mustRun({"--with-colons", "--list-keys", made.fingerprint});
  // Other records can come before the key's own, so the search starts at the pub record.
  std::string pub = listing.substr(listing.find("pub:"));
  size_t field = 0;
  // Each round moves just past the next colon. The first field starts at 0, so six rounds end at
  // the start of the seventh.
  for (int i = 0; i < 6; ++i) field = pub.find(':', field) + 1;
  int64_t expires = std::stoll(pub.substr(field, pub.find(':', field) - field));
  EXPECT_EQ(keyExpiry(*key).unixSeconds(), expires);

  // Signed before the key is revoked below, because gpg won't sign with a revoked key. The same
  // signature serves all three checks.
  std::string sig = home.detachSign(made.fingerprint, kStatement);
  EXPECT_EQ(errorOf(checkDetached(*key, kStatement, sig)), "");
  // The time is passed in, so the test can look one second past the expiry without waiting two
  // days.
  EXPECT_EQ(errorOf(checkDetachedAt(*key, kStatement, sig, Time::fromUnix(expires + 1))), "the key has expired");

  // After gpg revokes the key, its signatures no longer count.
  home.mustRun({"--yes", "--command-fd", "0", "--edit-key", made.fingerprint, "revkey", "save"},
               "y\n1\ncompromised\n\ny\n");
  // Exported and parsed again, because key was read before the revocation and doesn't contain it.
  auto revoked = parsePublicKey(home.exportPublic(made.fingerprint), made.fingerprint);
  ASSERT_TRUE(revoked);
  ASSERT_EQ(revoked->revocations.size(), 1u);
  // The answer 1 given to gpg above selects the reason that the key has been compromised.
  EXPECT_EQ(revoked->revocations[0].revocationReason, kRevocationCompromised);
  // The signature is older than the revocation and is refused all the same.
  EXPECT_EQ(errorOf(checkDetached(*revoked, kStatement, sig)), "the key is revoked");
}

class SqKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(SqKeys, ReadVerifyAndRefuseCriticalNotations) {
  const GeneratedKey& made = test::cachedSqKey(GetParam());
  auto key = readPublicKey(made.publicKey, made.fingerprint);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(fingerprintOf(*key), made.fingerprint);
  EXPECT_TRUE(hasEmail(*key, std::string("sq-") + GetParam() + "@example.org"));
  EXPECT_TRUE(parsePublicKey(made.secretKey, made.fingerprint));

  // sq signs with its signing subkey, bound with a back-signature.
  std::string sig = test::sqDetachSign(made, kStatement);
  EXPECT_EQ(errorOf(checkDetached(*key, kStatement, sig)), "");
  EXPECT_NE(errorOf(checkDetached(*key, "mervanto-key-transition-v2", sig)), "");
  // The exclamation mark makes the notation critical, which means a reader that doesn't know it
  // must reject the signature. Key and text are the same as in the accepted signature, so only the
  // notation differs.
  std::string critical = test::sqDetachSign(made, kStatement, {"--notation", "!unknown@example.org", "x"});
  EXPECT_EQ(errorOf(checkDetached(*key, kStatement, critical)),
            "the signature has an unknown critical subpacket or notation");
}

INSTANTIATE_TEST_SUITE_P(Suites, SqKeys, ::testing::Values("cv25519", "rsa3k", "rsa4k"));

// Checks both directions: each tool's signature is tried against the other tool's key.
TEST(SqAndGpg, SignaturesDoNotCrossKeys) {
  const GeneratedKey& sq = test::cachedSqKey("cv25519");
  GpgHome home;
  GeneratedKey gpg = home.generate("Gus <gus@example.org>");
  auto gpgKey = parsePublicKey(gpg.publicKey, "");
  auto sqKey = parsePublicKey(sq.publicKey, "");
  ASSERT_TRUE(gpgKey && sqKey);
  EXPECT_EQ(errorOf(checkDetached(*gpgKey, kStatement, test::sqDetachSign(sq, kStatement))),
            "the signature was not made by this key");
  EXPECT_EQ(errorOf(checkDetached(*sqKey, kStatement, home.detachSign(gpg.fingerprint, kStatement))),
            "the signature was not made by this key");
}

}  // namespace
}  // namespace mervanto::openpgp
