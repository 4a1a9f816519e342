// Reading one armored key: the count, the expected fingerprint, the policy
// wording, and what a key says about its owner (email, expiry).
#include "openpgp/read_key.h"

#include <gtest/gtest.h>

#include "openpgp/armor.h"
#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "support/pgp_builder.h"

namespace mervanto::openpgp {
namespace {

using test::KeyBuilder;
using test::SigOptions;
using test::cachedTestKey;

// Slots tell apart keys of the same algorithm. CountsKeys and ExpectedFingerprint need slot 0 and
// slot 1 to hold different keys; if they were equal, the last mismatch case below would pass the
// fingerprint check.
const test::TestKey& ed(int slot = 0) { return cachedTestKey({.algorithm = PubAlgo::ed25519}, slot); }
const test::TestKey& x(int slot = 0) { return cachedTestKey({.algorithm = PubAlgo::x25519}, slot); }

// An Ed25519 main key with one identity and an X25519 subkey. It has to meet the policy too,
// because PolicyWording uses it as the key that readPublicKey and readOwnKey accept.
std::string goodKey(int slot = 0) {
  return KeyBuilder(ed(slot)).userId("Ann <ann@example.org>").subkey(x(slot)).armored();
}

// Success gives the empty string, so comparing the result with "" asserts that a read succeeded,
// and a failed comparison prints the error text.
std::string errorOf(const Result<Key>& r) { return r ? "" : r.error().message(); }

TEST(ParsePublicKey, CountsKeys) {
  KeyBuilder two(ed(0));
  two.userId("Ann <ann@example.org>");
  // Both keys are joined as raw packets and armored once, so the count of 2 comes from the keys
  // inside a single block and not from the number of armor blocks. The empty second argument means
  // that no fingerprint is expected.
  Bytes both = two.packets();
  append(both, KeyBuilder(ed(1)).userId("Bo <bo@example.org>").packets());
  EXPECT_EQ(errorOf(parsePublicKey(encodeArmor(kArmorPublicKey, both), "")),
            "expected one public key, got 2");
  EXPECT_EQ(errorOf(parsePublicKey(encodeArmor(kArmorPublicKey, {}), "")),
            "expected one public key, got 0");
}

TEST(ParsePublicKey, ArmorProblems) {
  EXPECT_EQ(errorOf(parsePublicKey("no armor here", "")),
            "could not read public key: no armored OpenPGP block found");
  // This block is well-formed armor of the wrong kind, so the error has to come from the block's
  // label and names what was found.
  std::string sig = test::detachedSignature(ed(), "text");
  EXPECT_EQ(errorOf(parsePublicKey(sig, "")),
            "could not read public key: expected a public key block, got \"PGP SIGNATURE\"");
  // A private key block holding one key is read like a public one.
  std::string asPrivate = encodeArmor(kArmorPrivateKey, KeyBuilder(ed()).userId("A <a@example.org>").packets());
  EXPECT_TRUE(parsePublicKey(asPrivate, ""));
}

TEST(ParsePublicKey, SkipsKeysItCannotParse) {
  // An unknown algorithm (99) before a good key: the good key is read alone.
  Bytes unknown{4, 0x65, 0x92, 0x00, 0x00, 99, 0, 8, 0xFF};
  // The user ID belongs to the unknown key in front of it. Skipping must therefore pass over the
  // whole group up to the next key packet, or the good key would not be read as the one key in the
  // block.
  Bytes packets;
  appendPacket(packets, PacketTag::publicKey, unknown);
  appendPacket(packets, PacketTag::userId, asBytes("Who <who@example.org>"));
  Bytes good = KeyBuilder(ed()).userId("A <a@example.org>").packets();
  append(packets, good);
  auto key = parsePublicKey(encodeArmor(kArmorPublicKey, packets), "");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->primary.fingerprint, ed().pub().fingerprint);
  // Alone, the unparseable key is the error.
  Bytes alone;
  // With no good key left to return, the reason for the skip becomes the error. A bare "got 0"
  // count would hide why the key was not usable.
  appendPacket(alone, PacketTag::publicKey, unknown);
  EXPECT_EQ(errorOf(parsePublicKey(encodeArmor(kArmorPublicKey, alone), "")),
            "could not read public key: unsupported public-key algorithm 99");
  // A version 5 key is skipped the same way.
  Bytes v5 = good;
  v5[2] = 5;  // after the two header bytes of the key packet
  // good[1] is the one-byte body length of the key packet, so 2 + good[1] bytes cut out exactly
  // that packet and leave the user ID behind. This holds while the body is short enough for a
  // one-byte length.
  EXPECT_EQ(errorOf(parsePublicKey(encodeArmor(kArmorPublicKey, ByteView(v5).first(2 + good[1])), "")),
            "could not read public key: unsupported key version 5");
}

TEST(ParsePublicKey, ExpectedFingerprint) {
  std::string armored = goodKey();
  std::string fp = toHex(ed().pub().fingerprint);
  std::string lower;
  // The cast to unsigned char is needed because std::tolower has undefined behavior for negative
  // char values.
  for (char c : fp) lower += char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parsePublicKey(armored, fp));
  EXPECT_TRUE(parsePublicKey(armored, lower));
  const std::string mismatch = "the key the server sent doesn't match its fingerprint";
  // Letter case is the one freedom allowed in the expected fingerprint. Grouping and a "0x" prefix
  // are not stripped, and they give the same message as the fingerprint of a different key.
  EXPECT_EQ(errorOf(parsePublicKey(armored, groupFingerprint(fp))), mismatch);
  EXPECT_EQ(errorOf(parsePublicKey(armored, "0x" + fp)), mismatch);
  EXPECT_EQ(errorOf(parsePublicKey(armored, toHex(ed(1).pub().fingerprint))), mismatch);
}

TEST(ReadPublicKey, PolicyWording) {
  const test::TestKey& small = cachedTestKey({.algorithm = PubAlgo::rsa, .rsaBits = 2048});
  std::string armored = KeyBuilder(small).userId("R <r@example.org>").armored();
  // The message about someone else's key shows the fingerprint in groups, while the message about
  // one's own key leaves it out and adds the command that replaces the key.
  std::string grouped = groupFingerprint(toHex(small.pub().fingerprint));
  EXPECT_EQ(errorOf(readPublicKey(armored, "")),
            "key " + grouped +
                " doesn't meet Mervanto's policy: the main key is RSA 2048, below the 3072-bit minimum");
  EXPECT_EQ(errorOf(readOwnKey(armored, "")),
            "your key doesn't meet Mervanto's policy: the main key is RSA 2048, below the 3072-bit "
            "minimum. Make a new key and run `mervanto key rotate --new KEY`");
  auto err = readPublicKey(armored, "");
  ASSERT_NE(err.error().cause(), nullptr);  // the policy's error is kept as the cause
  EXPECT_EQ(err.error().cause()->message(), "the main key is RSA 2048, below the 3072-bit minimum");
  // Reading errors come first and are not reworded.
  EXPECT_EQ(errorOf(readOwnKey(armored, "00")), "the key the server sent doesn't match its fingerprint");
  EXPECT_TRUE(readPublicKey(goodKey(), ""));
  EXPECT_TRUE(readOwnKey(goodKey(), toHex(ed().pub().fingerprint)));
}

TEST(FingerprintOf, UpperCaseHexOfTheRightLength) {
  auto v4 = parsePublicKey(goodKey(), "");
  ASSERT_TRUE(v4);
  // A version 4 fingerprint has 20 bytes, so 40 hex digits; a version 6 one has 32 bytes, so 64.
  // Code that checks lengths has to accept both.
  EXPECT_EQ(fingerprintOf(*v4).size(), 40u);
  EXPECT_TRUE(isFullFingerprint(fingerprintOf(*v4)));
  auto v6 = parsePublicKey(KeyBuilder(cachedTestKey({.algorithm = PubAlgo::ed25519, .version = 6})).userId("S <s@example.org>").armored(), "");
  ASSERT_TRUE(v6);
  EXPECT_EQ(fingerprintOf(*v6).size(), 64u);
  EXPECT_TRUE(isFullFingerprint(fingerprintOf(*v6)));
}

TEST(HasEmail, Table) {
  KeyBuilder b(ed());
  b.userId("Ann Example (work) <Ann.Example@Example.org>")
      .userId("  bare@example.net  ")
      .userId("No Address")
      .userId("Spaced < spaced@example.com >")
      .userId("Kate <kate@example.de>")
      .userId("<ǅemo@example.org>");
  auto keys = readKeyRing(b.packets());
  ASSERT_TRUE(keys);
  // This reference points into `keys`, which must stay alive until the loop at the end is done.
  const Key& key = keys->keys[0];
  const std::pair<std::string, bool> cases[] = {
      {"ann.example@example.org", true},
      {"ANN.EXAMPLE@EXAMPLE.ORG", true},
      {"bare@example.net", true},
      {"BARE@example.NET", true},
      {"spaced@example.com", true},
      {"ǆemo@example.org", true},  // title case folds with lower case
      {"ǄEMO@EXAMPLE.ORG", true},
      {"\u212Aate@example.de", true},  // the Kelvin sign folds with k
      {"No Address", false},
      {"ann.example@example.org ", false},
      {"example.org", false},
      {"", false},
  };
  for (const auto& [email, want] : cases) EXPECT_EQ(hasEmail(key, email), want) << email;
}

// Text in angle brackets is taken first and trimmed. Without brackets the whole user ID counts if
// it is an address, and an unclosed bracket or a plain name gives an empty string.
TEST(UserIdEmail, Parsing) {
  EXPECT_EQ(userIdEmail("A <a@b>"), "a@b");
  EXPECT_EQ(userIdEmail("a@b"), "a@b");
  EXPECT_EQ(userIdEmail("A (c) < a@b >"), "a@b");
  EXPECT_EQ(userIdEmail("A <unclosed"), "");
  EXPECT_EQ(userIdEmail("Name only"), "");
}

TEST(KeyExpiry, PrimaryIdentityDecides) {
  constexpr uint32_t kDay = 86400;
  SigOptions expiring;
  expiring.keyExpiresAfter = 30 * kDay;
  SigOptions zero;  // an expiration of 0 seconds means none
  SigOptions primaryFlagged = expiring;
  primaryFlagged.primaryUserId = true;
  // This signature is made a day after the build time, yet the expected expiry is day 60 and not
  // day 61. The period therefore doesn't start at the signature's own creation time.
  SigOptions newer;
  newer.created = test::kBuiltAt + kDay;
  newer.keyExpiresAfter = 60 * kDay;
  SigOptions revocation;
  revocation.created = test::kBuiltAt + 2 * kDay;

  const Time thirty = Time::fromUnix(test::kBuiltAt + 30 * kDay);
  const Time sixty = Time::fromUnix(test::kBuiltAt + 60 * kDay);
  struct Case {
    const char* name;
    KeyBuilder key;
    Time want;
  };
  // Time() stands for "no expiry". In the revoked case A would give day 30 through its primary
  // flag, but its revocation hands the decision to B, which sets no expiration. In the last case
  // the expiration sits on a direct key signature, with no identity to carry it, and is not used.
  Case cases[] = {
      {"no expiration", KeyBuilder(ed()).userId("A <a@example.org>"), Time()},
      {"zero seconds", KeyBuilder(ed()).userId("A <a@example.org>", zero), Time()},
      {"one identity", KeyBuilder(ed()).userId("A <a@example.org>", expiring), thirty},
      {"primary flag wins over newer", KeyBuilder(ed()).userId("A <a@example.org>", primaryFlagged).userId("B <b@example.org>", newer), thirty},
      {"newer wins without flags", KeyBuilder(ed()).userId("A <a@example.org>", expiring).userId("B <b@example.org>", newer), sixty},
      {"unrevoked wins over primary flag", KeyBuilder(ed()).userId("A <a@example.org>", primaryFlagged).revokeLastUserId(revocation).userId("B <b@example.org>"), Time()},
      {"signed wins over unsigned", KeyBuilder(ed()).userIdWithoutSignature("U").userId("A <a@example.org>", expiring), thirty},
      {"no identities", KeyBuilder(ed()).directSignature(expiring), Time()},
  };
  for (Case& c : cases) {
    auto ring = readKeyRing(c.key.packets());
    ASSERT_TRUE(ring) << c.name;
    EXPECT_EQ(keyExpiry(ring->keys[0]), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mervanto::openpgp
