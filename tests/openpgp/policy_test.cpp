// The key policy on keys built packet by packet, including the cases no
// tool makes: SHA-1 bindings, revoked or expired weak parts, version 6 keys.
#include "openpgp/policy.h"

#include <gtest/gtest.h>

#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "support/pgp_builder.h"

namespace mervanto::openpgp {
namespace {

using crypto::Curve;
using test::KeyBuilder;
using test::KeySpec;
using test::SigOptions;
using test::cachedTestKey;

// Builds keys with chosen algorithms, hashes and dates, and checks what the policy says of them.
// Most of them are written out as packets and read back by the key reader, so the policy judges
// parsed keys just as it would real ones; the algorithm rule is also tried on bare public keys.
// Verdicts are compared as text, with an empty string for an accepted key. Dates count from the
// moment the test keys were built, and the policy is asked about a fixed moment ten days later, so
// the result does not depend on the clock.
constexpr uint32_t kDay = 86400;
// A one-day lifetime has run out by this moment, and a date 100 days after kBuiltAt is still to
// come. The tests on expiry and revocation rely on this gap.
const Time kNow = Time::fromUnix(test::kBuiltAt + 10 * kDay);

Key readBuilt(const KeyBuilder& b) {
  auto ring = readKeyRing(b.packets());
  // Throws instead of returning an empty key, so a mistake in building the key ends the test and
  // is not taken for a verdict of the policy. Exactly one key is expected.
  if (!ring || ring->keys.size() != 1) throw std::runtime_error("built key does not read");
  return ring->keys[0];
}

// Turns the result into one string so that a table can hold accepted and refused keys alike, with
// "" for accepted.
std::string policyError(const Key& key) {
  auto r = checkKeyPolicyAt(key, kNow);
  return r ? "" : r.error().message();
}

// The slot asks for another key of the same algorithm, as when an Ed448 main key gets an Ed448
// subkey of its own.
const test::TestKey& key(PubAlgo algo, int slot = 0) {
  return cachedTestKey({.algorithm = algo}, slot);
}
const test::TestKey& rsa(int bits) { return cachedTestKey({.algorithm = PubAlgo::rsa, .rsaBits = bits}); }
const test::TestKey& ec(PubAlgo algo, Curve c) { return cachedTestKey({.algorithm = algo, .curve = c}); }

// Changes only the hash and leaves the other options at their defaults, so a test using it differs
// from a normal signature in that one respect.
SigOptions withHash(HashAlgo h) {
  SigOptions o;
  o.hash = h;
  return o;
}

TEST(AlgorithmProblem, Table) {
  struct Case {
    const char* name;
    // Holds a reference, which works because the helpers above return references to cached keys
    // and not temporaries.
    const test::TestKey& key;
    std::string_view role;
    std::string want;  // empty: accepted
  };
  // ECDH is judged by its curve: it passes with Curve448 and with the builder's default, and is
  // refused by curve name for the others. ECDSA is refused as an algorithm, so its message gives
  // the number 19 and not P-256. RSA has the same 3072-bit minimum in both roles.
  const Case cases[] = {
      {"rsa3072", rsa(3072), kMainKey, ""},
      {"rsa2048", rsa(2048), kMainKey, "the main key is RSA 2048, below the 3072-bit minimum"},
      {"rsa2048 sub", rsa(2048), kSubkey, "the subkey is RSA 2048, below the 3072-bit minimum"},
      {"ed25519 legacy", key(PubAlgo::eddsaLegacy), kMainKey, ""},
      {"cv25519 legacy", key(PubAlgo::ecdh), kSubkey, ""},
      {"ecdh curve448", ec(PubAlgo::ecdh, Curve::curve448), kSubkey, ""},
      {"ed25519", key(PubAlgo::ed25519), kMainKey, ""},
      {"ed448", key(PubAlgo::ed448), kMainKey, ""},
      {"x25519", key(PubAlgo::x25519), kSubkey, ""},
      {"x448", key(PubAlgo::x448), kSubkey, ""},
      {"ecdsa p256", ec(PubAlgo::ecdsa, Curve::p256), kMainKey,
       "the main key uses an algorithm Mervanto doesn't accept (19)"},
      {"ecdh p256", ec(PubAlgo::ecdh, Curve::p256), kSubkey,
       "the subkey uses the P-256 curve, which Mervanto doesn't accept"},
      {"ecdh p384", ec(PubAlgo::ecdh, Curve::p384), kSubkey,
       "the subkey uses the P-384 curve, which Mervanto doesn't accept"},
      {"ecdh p521", ec(PubAlgo::ecdh, Curve::p521), kSubkey,
       "the subkey uses the P-521 curve, which Mervanto doesn't accept"},
      {"ecdh brainpool", ec(PubAlgo::ecdh, Curve::brainpoolP256r1), kSubkey,
       "the subkey uses the brainpoolP256r1 curve, which Mervanto doesn't accept"},
      {"ecdh brainpool512", ec(PubAlgo::ecdh, Curve::brainpoolP512r1), kSubkey,
       "the subkey uses the brainpoolP512r1 curve, which Mervanto doesn't accept"},
      {"ecdh secp256k1", ec(PubAlgo::ecdh, Curve::secp256k1), kSubkey,
       "the subkey uses the secp256k1 curve, which Mervanto doesn't accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The role is only text placed at the start of the message, which is why the same RSA 2048 key
    // gives two different messages above.
    auto r = algorithmProblem(c.role, c.key.pub());
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }
}

// These keys have nothing set but the algorithm, so the rule must give its answer without relying
// on key material being present.
TEST(AlgorithmProblem, AlgorithmsWithoutBuilderKeys) {
  // DSA and ElGamal keys only need their numbers for the rule.
  PublicKey dsa;
  dsa.algorithm = PubAlgo::dsa;
  EXPECT_EQ(algorithmProblem(kMainKey, dsa).error().message(),
            "the main key uses an algorithm Mervanto doesn't accept (17)");
  PublicKey elgamal;
  elgamal.algorithm = PubAlgo::elgamal;
  EXPECT_EQ(algorithmProblem(kSubkey, elgamal).error().message(),
            "the subkey uses an algorithm Mervanto doesn't accept (16)");
  // An RSA key whose size cannot be told is refused like a small one.
  PublicKey empty;
  empty.algorithm = PubAlgo::rsa;
  EXPECT_EQ(algorithmProblem(kMainKey, empty).error().message(),
            "the main key is RSA 0, below the 3072-bit minimum");
}

TEST(StrongHash, OnlyTheFiveStrongOnes) {
  for (HashAlgo h : {HashAlgo::sha256, HashAlgo::sha384, HashAlgo::sha512, HashAlgo::sha3_256,
                     HashAlgo::sha3_512})
    EXPECT_TRUE(strongHash(h)) << hashName(h);
  for (HashAlgo h : {HashAlgo::md5, HashAlgo::sha1, HashAlgo::ripemd160, HashAlgo::sha224})
    EXPECT_FALSE(strongHash(h)) << hashName(h);
  // This form takes the raw number as it may stand in a signature; a number that belongs to no
  // known hash must count as weak, not as accepted.
  EXPECT_FALSE(strongHashId(99));
}

// The choice depends on the whole key and not just the main key: an Ed25519 main key gets SHA-256
// with an X25519 subkey but SHA-512 once an Ed448 subkey is present.
TEST(SignatureHash, Sha512OnlyWhereEd448NeedsIt) {
  auto withSubkey = [](const test::TestKey& primary, const test::TestKey& subkey) {
    return readBuilt(KeyBuilder(primary).userId("K <k@example.org>").subkey(subkey));
  };
  struct Case {
    const char* name;
    Key key;
    HashAlgo want;
  } cases[] = {
      {"RSA", withSubkey(rsa(3072), rsa(3072)), HashAlgo::sha256},
      {"Ed25519 with X25519", withSubkey(key(PubAlgo::ed25519), key(PubAlgo::x25519)),
       HashAlgo::sha256},
      {"legacy EdDSA", withSubkey(key(PubAlgo::eddsaLegacy), key(PubAlgo::ecdh)),
       HashAlgo::sha256},
      {"Ed448 main key", withSubkey(key(PubAlgo::ed448), key(PubAlgo::x448)), HashAlgo::sha512},
      {"Ed448 signing subkey", withSubkey(key(PubAlgo::ed25519), key(PubAlgo::ed448)),
       HashAlgo::sha512},
  };
  for (const Case& c : cases) EXPECT_EQ(signatureHashFor(c.key), c.want) << c.name;
}

TEST(KeyPolicy, AcceptsModernKeys) {
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(rsa(3072)).userId("R <r@example.org>").subkey(rsa(3072)))), "");
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(key(PubAlgo::eddsaLegacy)).userId("E <e@example.org>").subkey(key(PubAlgo::ecdh)))), "");
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(key(PubAlgo::ed25519)).userId("N <n@example.org>").subkey(key(PubAlgo::x25519)))), "");
  // The second subkey uses slot 1 so that it is not the same key as the main key, which is Ed448
  // too.
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(key(PubAlgo::ed448)).userId("F <f@example.org>").subkey(key(PubAlgo::x448)).subkey(key(PubAlgo::ed448, 1)))), "");
}

TEST(KeyPolicy, Refusals) {
  const test::TestKey& ed = key(PubAlgo::ed25519);
  const test::TestKey& x = key(PubAlgo::x25519);
  SigOptions revokedLater;
  revokedLater.created = test::kBuiltAt + kDay;
  SigOptions shortLife;
  shortLife.keyExpiresAfter = kDay;  // expired well before kNow

  struct Case {
    const char* name;
    KeyBuilder key;
    std::string want;
  };
  // Each key has a single fault and is otherwise acceptable, so the expected message does not
  // depend on the order of the checks. The small main key, for instance, has a 3072-bit subkey.
  // The quotes in the first SHA-1 user ID must come out with backslashes, so that the ID cannot
  // seem to end early inside the message.
  Case cases[] = {
      {"version 6", KeyBuilder(cachedTestKey({.algorithm = PubAlgo::ed25519, .version = 6})).userId("S <s@example.org>"),
       "Mervanto only accepts version 4 keys for now"},
      {"small main key", KeyBuilder(rsa(2048)).userId("R <r@example.org>").subkey(rsa(3072)),
       "the main key is RSA 2048, below the 3072-bit minimum"},
      {"ecdsa main key", KeyBuilder(ec(PubAlgo::ecdsa, Curve::p256)).userId("P <p@example.org>"),
       "the main key uses an algorithm Mervanto doesn't accept (19)"},
      {"nist ecdh subkey", KeyBuilder(ed).userId("A <a@example.org>").subkey(ec(PubAlgo::ecdh, Curve::p256)),
       "the subkey uses the P-256 curve, which Mervanto doesn't accept"},
      {"sha1 user id", KeyBuilder(ed).userId("Weak \"W\" <w@example.org>", withHash(HashAlgo::sha1)).subkey(x),
       "the user ID \"Weak \\\"W\\\" <w@example.org>\" is signed with a weak hash (SHA-1)"},
      {"sha224 user id", KeyBuilder(ed).userId("W <w@example.org>", withHash(HashAlgo::sha224)),
       "the user ID \"W <w@example.org>\" is signed with a weak hash (SHA-224)"},
      {"subkey without binding", KeyBuilder(ed).userId("A <a@example.org>").subkeyWithoutBinding(x),
       "a subkey has no binding signature"},
      {"sha1 binding", KeyBuilder(ed).userId("A <a@example.org>").subkey(x, withHash(HashAlgo::sha1)),
       "a subkey is bound with a weak hash (SHA-1)"},
      {"small subkey", KeyBuilder(ed).userId("A <a@example.org>").subkey(cachedTestKey({.algorithm = PubAlgo::rsa, .rsaBits = 1024})),
       "the subkey is RSA 1024, below the 3072-bit minimum"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policyError(readBuilt(c.key)), c.want);
  }
}

// Each weak part here would be refused if it were looked at. The keys also keep a sound user ID,
// so an empty answer means that the weak part was passed over.
TEST(KeyPolicy, RevokedOrExpiredPartsAreNotExamined) {
  const test::TestKey& ed = key(PubAlgo::ed25519);
  const test::TestKey& x = key(PubAlgo::x25519);
  const test::TestKey& rsa1024 = cachedTestKey({.algorithm = PubAlgo::rsa, .rsaBits = 1024});
  SigOptions expired = withHash(HashAlgo::sha1);
  // The subkey's life of one day is over by kNow. It is both too small and bound with SHA-1, so
  // neither check may reach it.
  expired.keyExpiresAfter = kDay;
  SigOptions compromised;
  compromised.revocationReason = kRevocationCompromised;
  // Day 100 lies after kNow on day 10, yet the revocation counts, because a compromised key cannot
  // be relied on at any date. The ordinary revocation below gets a date before kNow, as it only
  // counts from then on.
  compromised.created = test::kBuiltAt + 100 * kDay;  // in the future, still revokes
  SigOptions superseded;
  superseded.revocationReason = 1;
  superseded.created = test::kBuiltAt + kDay;

  struct Case {
    const char* name;
    KeyBuilder key;
  };
  // In the unbound case the revocation also spares the key the message about a missing binding
  // signature. A user ID that was never signed by the key is passed over in the same way and does
  // not make the key unacceptable.
  Case cases[] = {
      {"revoked sha1 user id",
       KeyBuilder(ed).userId("Good <g@example.org>").userId("Old <o@example.org>", withHash(HashAlgo::sha1)).revokeLastUserId(superseded).subkey(x)},
      {"expired weak subkey", KeyBuilder(ed).userId("A <a@example.org>").subkey(x).subkey(rsa1024, expired)},
      {"revoked weak subkey",
       KeyBuilder(ed).userId("A <a@example.org>").subkey(x).subkey(rsa1024, withHash(HashAlgo::sha1)).revokeLastSubkey(superseded)},
      {"compromised in the future",
       KeyBuilder(ed).userId("A <a@example.org>").subkey(x).subkey(rsa1024).revokeLastSubkey(compromised)},
      {"compromised unbound subkey",
       KeyBuilder(ed).userId("A <a@example.org>").subkey(x).subkeyWithoutBinding(rsa1024).revokeLastSubkey(compromised)},
      {"user id without self-signature", KeyBuilder(ed).userId("A <a@example.org>").userIdWithoutSignature("Unsigned")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policyError(readBuilt(c.key)), "");
  }
}

// The counterpart of the test above: here the revocation or expiry is not in force at kNow, so the
// weak part is examined and the key refused.
TEST(KeyPolicy, RevocationTimingMatters) {
  const test::TestKey& ed = key(PubAlgo::ed25519);
  const test::TestKey& rsa1024 = cachedTestKey({.algorithm = PubAlgo::rsa, .rsaBits = 1024});
  // An ordinary revocation dated after the moment is not yet in force.
  SigOptions later;
  later.revocationReason = 1;
  // The date is the one used for the compromised key above, day 100; only the reason differs, and
  // that is enough to bring the small subkey back under the rule.
  later.created = test::kBuiltAt + 100 * kDay;
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(ed).userId("A <a@example.org>").subkey(rsa1024).revokeLastSubkey(later))),
            "the subkey is RSA 1024, below the 3072-bit minimum");
  // A revocation that expired by then no longer counts either.
  SigOptions lapsed;
  lapsed.created = test::kBuiltAt + kDay;
  // Made on day 1 and valid for one day, the revocation ends on day 2, well before kNow on day 10,
  // so the SHA-1 user ID counts again.
  lapsed.expiresAfter = kDay;
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(ed).userId("W <w@example.org>", withHash(HashAlgo::sha1)).revokeLastUserId(lapsed))),
            "the user ID \"W <w@example.org>\" is signed with a weak hash (SHA-1)");
  // A subkey whose binding expires after the moment is still examined.
  SigOptions notYet = withHash(HashAlgo::sha1);
  // The binding runs out only on day 100, so on day 10 the subkey is still in use and its SHA-1
  // binding matters.
  notYet.keyExpiresAfter = 100 * kDay;
  EXPECT_EQ(policyError(readBuilt(KeyBuilder(ed).userId("A <a@example.org>").subkey(key(PubAlgo::x25519), notYet))),
            "a subkey is bound with a weak hash (SHA-1)");
}

TEST(KeyPolicy, NewestSelfSignatureCounts) {
  // A user ID first certified with SHA-1 and later again with SHA-256.
  const test::TestKey& ed = key(PubAlgo::ed25519);
  SigOptions renewed;
  // The later date is what makes this signature the newest. If the older one were judged, the
  // SHA-1 hash would get the key refused.
  renewed.created = test::kBuiltAt + kDay;
  KeyBuilder b(ed);
  b.userId("A <a@example.org>", withHash(HashAlgo::sha1));
  // The second signature is added by hand after the builder's packets. The user ID must be the
  // last part built, because a signature packet belongs to the part before it; with a subkey in
  // between it would no longer certify the user ID.
  Bytes packets = b.packets();
  // Must be the same text as given to the builder, since the signature covers these bytes and
  // would not match another user ID.
  Bytes uid = toBytes(asBytes("A <a@example.org>"));
  appendPacket(packets, PacketTag::signature,
               test::signatureBody(ed, uint8_t(SigType::certPositive),
                                   userIdSignedData(ed.pub(), uid, false, 4), renewed));
  auto ring = readKeyRing(packets);
  ASSERT_TRUE(ring);
  EXPECT_EQ(policyError(ring->keys[0]), "");
}

}  // namespace
}  // namespace mervanto::openpgp
