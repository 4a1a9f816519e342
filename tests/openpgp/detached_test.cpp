// checkDetached on built keys: who signed, whether the bytes match, and every
// validity rule as of a moment (revocation, expiry, back-signatures, critical
// notations).
#include "openpgp/detached.h"

#include <gtest/gtest.h>

#include "openpgp/armor.h"
#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "support/pgp_builder.h"

namespace mervanto::openpgp {
namespace {

using test::KeyBuilder;
using test::SigOptions;
using test::TestKey;
using test::cachedTestKey;

constexpr uint32_t kDay = 86400;
// The checks take place ten days after the keys are built. The dates below are set relative to
// these two moments, so the real clock has no part in the results.
const Time kNow = Time::fromUnix(test::kBuiltAt + 10 * kDay);
const std::string kText = "mervanto-key-transition-v1\nemail: a@example.org\n";

// The slot tells apart keys with the same settings: ed() and ed(1) stand for two different owners.
// The references point into a cache, so repeated calls do not make a new key.
const TestKey& ed(int slot = 0) { return cachedTestKey({.algorithm = PubAlgo::ed25519}, slot); }
const TestKey& x(int slot = 0) { return cachedTestKey({.algorithm = PubAlgo::x25519}, slot); }

// Sends the built packets through the real key reader, so its filtering of bad signatures is part
// of what is tested. It throws on anything but one key, as a helper that returns a value cannot
// use ASSERT.
Key readBuilt(const KeyBuilder& b) {
  auto ring = readKeyRing(b.packets());
  if (!ring || ring->keys.size() != 1) throw std::runtime_error("built key does not read");
  return ring->keys[0];
}

// Sets just the creation time; the other options keep their defaults and can be changed
// afterwards.
SigOptions at(uint32_t created) {
  SigOptions o;
  o.created = created;
  return o;
}

// An empty string stands for a good signature, so success and failure fit in one expected value.
std::string check(const Key& key, const std::string& sig, const std::string& text = kText) {
  auto r = checkDetachedAt(key, text, sig, kNow);
  return r ? "" : r.error().message();
}

TEST(CheckDetached, GoodSignatureAndChangedText) {
  Key key = readBuilt(KeyBuilder(ed()).userId("A <a@example.org>").subkey(x()));
  std::string sig = test::detachedSignature(ed(), kText, at(test::kBuiltAt + kDay));
  EXPECT_EQ(check(key, sig), "");
  // A single added space, and below a single capital letter, must be enough to break the
  // signature.
  EXPECT_NE(check(key, sig, kText + " "), "");
  EXPECT_NE(check(key, sig, "Mervanto-key-transition-v1\nemail: a@example.org\n"), "");
  // A text signature also checks out; CR LF line ends are what it covers.
  std::string text = test::detachedSignature(ed(), kText, at(test::kBuiltAt + kDay), SigType::text);
  EXPECT_EQ(check(key, text), "");
}

TEST(CheckDetached, BlockAndSignerProblems) {
  Key key = readBuilt(KeyBuilder(ed()).userId("A <a@example.org>"));
  Key other = readBuilt(KeyBuilder(ed(1)).userId("B <b@example.org>"));
  std::string byOther = test::detachedSignature(ed(1), kText, at(test::kBuiltAt + kDay));
  // First shows that the signature is good under its own key, so the refusal on the next line is
  // due to the key and nothing else.
  EXPECT_EQ(check(other, byOther), "");
  EXPECT_EQ(check(key, byOther), "the signature was not made by this key");
  EXPECT_EQ(check(key, KeyBuilder(ed()).userId("A <a@example.org>").armored()),
            "expected a signature, got \"PGP PUBLIC KEY BLOCK\"");
  EXPECT_EQ(check(key, "nothing"), "no armored OpenPGP block found");

  // Signatures by other keys are passed over; the first by this key counts.
  auto body = [&](const TestKey& k, const SigOptions& o) {
    return test::signatureBody(k, uint8_t(SigType::binary), asBytes(kText), o);
  };
  Bytes two;
  // The foreign signature stands first on purpose: a checker that judged just the first packet
  // would report the wrong signer.
  appendPacket(two, PacketTag::signature, body(ed(1), at(test::kBuiltAt)));
  appendPacket(two, PacketTag::signature, body(ed(), at(test::kBuiltAt)));
  EXPECT_EQ(check(key, encodeArmor(kArmorSignature, two)), "");

  // A packet that is not a signature, or a signature naming no issuer, fails.
  Bytes notSig;
  // The stray packet comes before a good signature by the right key, and the block is still
  // refused as a whole.
  appendPacket(notSig, PacketTag::userId, asBytes("x"));
  appendPacket(notSig, PacketTag::signature, body(ed(), at(test::kBuiltAt)));
  EXPECT_EQ(check(key, encodeArmor(kArmorSignature, notSig)),
            "expected a signature packet, got packet type 13");
  SigOptions anonymous = at(test::kBuiltAt);
  // Leaves out the issuer, so the checker has no key to match the signature with, although this
  // key did make it.
  anonymous.issuer = false;
  Bytes noIssuer;
  appendPacket(noIssuer, PacketTag::signature, body(ed(), anonymous));
  EXPECT_EQ(check(key, encodeArmor(kArmorSignature, noIssuer)), "the signature names no issuer key");

  // A key certification is not a document signature, even over these bytes.
  Bytes cert;
  // Made by the right key over the same bytes; just the type differs, so the type has to be looked
  // at apart from the cryptography.
  appendPacket(cert, PacketTag::signature,
               test::signatureBody(ed(), uint8_t(SigType::certPositive), asBytes(kText), at(test::kBuiltAt)));
  EXPECT_EQ(check(key, encodeArmor(kArmorSignature, cert)),
            "the signature is of type 0x13, not a document signature");
}

TEST(CheckDetached, WeakHashIsRefusedAfterVerifying) {
  Key key = readBuilt(KeyBuilder(ed()).userId("A <a@example.org>"));
  // SHA-224 is in the list because its digest is shorter than that of SHA-256, not because it is
  // broken.
  for (HashAlgo h : {HashAlgo::sha1, HashAlgo::sha224, HashAlgo::md5, HashAlgo::ripemd160}) {
    SigOptions o = at(test::kBuiltAt);
    o.hash = h;
    EXPECT_EQ(check(key, test::detachedSignature(ed(), kText, o)),
              "the signature uses a hash weaker than SHA-256");
    // The hash check comes after the signature itself is checked.
    EXPECT_NE(check(key, test::detachedSignature(ed(), kText, o), "other"),
              "the signature uses a hash weaker than SHA-256");
  }
  for (HashAlgo h : {HashAlgo::sha384, HashAlgo::sha512, HashAlgo::sha3_256, HashAlgo::sha3_512}) {
    SigOptions o = at(test::kBuiltAt);
    o.hash = h;
    EXPECT_EQ(check(key, test::detachedSignature(ed(), kText, o)), "") << hashName(h);
  }
}

// Each case pairs a built key with one of a few prepared signatures and the exact verdict on day
// 10. The cases with an empty verdict are controls: they show that the same signatures pass when
// the one flaw is absent.
TEST(CheckDetached, ValidityAsOfTheMoment) {
  // Slot 2 keeps the subkey apart from the primary key and from the other owner, so it is clear
  // which key made a signature.
  const TestKey& signing = cachedTestKey({.algorithm = PubAlgo::ed25519}, 2);
  SigOptions expiredKey;
  // Ends on day 5, between the signature of day 1 and the check on day 10. The expected refusal
  // shows that expiry is judged at the time of the check, not at the time of signing.
  expiredKey.keyExpiresAfter = 5 * kDay;
  SigOptions expiredSelfSig;
  // Here the self-signature runs out, not the key; the two give different messages.
  expiredSelfSig.expiresAfter = 5 * kDay;
  // Gives no reason and is dated day 1, so it is already in force on day 10.
  SigOptions revoked = at(test::kBuiltAt + kDay);
  // Dated day 100, which is 90 days after the check. A compromised key is refused all the same,
  // because whoever holds the secret could date signatures at will.
  SigOptions compromisedLater = at(test::kBuiltAt + 100 * kDay);
  compromisedLater.revocationReason = kRevocationCompromised;
  SigOptions supersededLater = at(test::kBuiltAt + 100 * kDay);
  // Reason 1 says the key was replaced, which casts no doubt on what it signed before. Such a
  // revocation counts from its own date, so on day 10 the key is still good.
  supersededLater.revocationReason = 1;
  SigOptions critical;
  critical.criticalNotation = true;
  SigOptions unknownCritical;
  unknownCritical.unknownCriticalSubpacket = true;
  SigOptions noBackSig;
  // A subkey meant for signing has to sign back to its primary key; without that, anyone could
  // claim another person's subkey as their own.
  noBackSig.backSignature = false;
  SigOptions backSigExpired;
  // The back-signature runs out on day 2 while the binding itself stays valid, so its date has to
  // be checked separately.
  backSigExpired.backSignatureExpiresAfter = kDay;
  SigOptions encryptOnly;
  encryptOnly.keyFlags = kFlagEncryptCommunications;
  SigOptions certifyOnly;
  // On the primary key this leaves signing to the subkey, so the first case passes through the
  // subkey and the second, signed by the primary, is refused.
  certifyOnly.keyFlags = kFlagCertify;

  // Both are dated one day after the keys are built and shared by many cases, so that what differs
  // from case to case is the key.
  const std::string bySubkey = test::detachedSignature(signing, kText, at(test::kBuiltAt + kDay));
  const std::string byPrimary = test::detachedSignature(ed(), kText, at(test::kBuiltAt + kDay));
  SigOptions sigExpiring = at(test::kBuiltAt + kDay);
  // Runs out on day 2, so the signature is over by day 10 while its key is still good.
  sigExpiring.expiresAfter = kDay;
  SigOptions sigCritical = at(test::kBuiltAt + kDay);
  sigCritical.criticalNotation = true;

  struct Case {
    const char* name;
    KeyBuilder key;
    std::string sig;
    std::string want;
  };
  // A key that may not sign, or is not properly bound, is reported as if it were not there: "not
  // made by this key". Expired and revoked ones are found and named. The future case is dated day
  // 100, which is 90 days after day 10. A direct-key signature can stand in for a user ID, and its
  // expiry counts even when the user ID sets none.
  Case cases[] = {
      {"signing subkey", KeyBuilder(ed()).userId("A <a@example.org>", certifyOnly).subkey(signing), bySubkey, ""},
      {"primary may not sign by its flags", KeyBuilder(ed()).userId("A <a@example.org>", certifyOnly), byPrimary,
       "the signature was not made by this key"},
      {"subkey without back-signature", KeyBuilder(ed()).userId("A <a@example.org>").subkey(signing, noBackSig), bySubkey,
       "the signature was not made by this key"},
      {"subkey not flagged for signing", KeyBuilder(ed()).userId("A <a@example.org>").subkey(signing, encryptOnly), bySubkey,
       "the signature was not made by this key"},
      {"unbound subkey", KeyBuilder(ed()).userId("A <a@example.org>").subkeyWithoutBinding(signing), bySubkey,
       "the signature was not made by this key"},
      {"key expired", KeyBuilder(ed()).userId("A <a@example.org>", expiredKey), byPrimary, "the key has expired"},
      {"self-signature expired", KeyBuilder(ed()).userId("A <a@example.org>", expiredSelfSig), byPrimary,
       "the key's self-signature has expired"},
      {"key revoked", KeyBuilder(ed()).userId("A <a@example.org>").revokeKey(revoked), byPrimary, "the key is revoked"},
      {"compromised, dated later", KeyBuilder(ed()).userId("A <a@example.org>").revokeKey(compromisedLater), byPrimary,
       "the key is revoked"},
      {"superseded, dated later", KeyBuilder(ed()).userId("A <a@example.org>").revokeKey(supersededLater), byPrimary, ""},
      {"primary identity revoked", KeyBuilder(ed()).userId("A <a@example.org>").revokeLastUserId(revoked), byPrimary,
       "the key's primary user ID is revoked"},
      {"self-signature with critical notation", KeyBuilder(ed()).userId("A <a@example.org>", critical), byPrimary,
       "the key's self-signature has an unknown critical subpacket or notation"},
      {"self-signature with unknown critical subpacket", KeyBuilder(ed()).userId("A <a@example.org>", unknownCritical), byPrimary,
       "the key's self-signature has an unknown critical subpacket or notation"},
      {"signature with critical notation", KeyBuilder(ed()).userId("A <a@example.org>"),
       test::detachedSignature(ed(), kText, sigCritical), "the signature has an unknown critical subpacket or notation"},
      {"signature expired", KeyBuilder(ed()).userId("A <a@example.org>"), test::detachedSignature(ed(), kText, sigExpiring),
       "the signature has expired"},
      {"signature from the future", KeyBuilder(ed()).userId("A <a@example.org>"),
       test::detachedSignature(ed(), kText, at(test::kBuiltAt + 100 * kDay)),
       "the signature is dated 90 days in the future"},
      {"signature older than the key", KeyBuilder(ed()).userId("A <a@example.org>"),
       test::detachedSignature(ed(), kText, at(test::kBuiltAt - kDay)), "the signature is older than its key"},
      {"subkey expired", KeyBuilder(ed()).userId("A <a@example.org>").subkey(signing, expiredKey), bySubkey,
       "the subkey has expired"},
      {"subkey revoked", KeyBuilder(ed()).userId("A <a@example.org>").subkey(signing).revokeLastSubkey(revoked), bySubkey,
       "the subkey is revoked"},
      {"binding with critical notation", KeyBuilder(ed()).userId("A <a@example.org>").subkey(signing, critical), bySubkey,
       "the subkey's binding has an unknown critical subpacket or notation"},
      {"back-signature expired", KeyBuilder(ed()).userId("A <a@example.org>").subkey(signing, backSigExpired), bySubkey,
       "the subkey's back-signature has expired"},
      {"no self-signature at all", KeyBuilder(ed()).userIdWithoutSignature("A <a@example.org>"), byPrimary,
       "the key has no valid self-signature"},
      {"direct-key signature only", KeyBuilder(ed()).directSignature(), byPrimary, ""},
      {"direct-key signature sets expiry", KeyBuilder(ed()).userId("A <a@example.org>").directSignature(expiredKey), byPrimary,
       "the key has expired"},
  };
  // The key is read anew for each case, and the name in the output tells which rule failed.
  for (Case& c : cases) EXPECT_EQ(check(readBuilt(c.key), c.sig), c.want) << c.name;
}

TEST(CheckDetached, SignaturesAheadOfTheClock) {
  const uint32_t now = uint32_t(kNow.unixSeconds());
  Key key = readBuilt(KeyBuilder(ed()).userId("A <a@example.org>"));
  // Clocks differ: up to five minutes ahead is judged as of the signature's
  // date; beyond, the error says by how much, as a kind callers can tell.
  struct Case {
    uint32_t ahead;
    const char* want;
  };
  // 300 seconds is the last value allowed and 301 the first refused. The message rounds down: 301
  // seconds are given as 5 minutes.
  for (const Case& c : {Case{1, ""}, Case{120, ""}, Case{300, ""},
                        Case{301, "the signature is dated 5 minutes in the future"},
                        Case{600, "the signature is dated 10 minutes in the future"}}) {
    auto r = checkDetachedAt(key, kText, test::detachedSignature(ed(), kText, at(now + c.ahead)),
                             kNow);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.ahead;
    if (!r) {
      const Error* e = r.error().find(ErrorKind::clockAhead);
      ASSERT_NE(e, nullptr);
      // The error carries the exact number of seconds, 301 and not 300, so a caller need not take
      // it from the rounded text.
      EXPECT_EQ(e->status(), int(c.ahead));
    }
  }

  // Judged as of its date, a signature within the allowance still meets
  // every other rule: a key that expires, or is revoked, between now and
  // then signs nothing, though it is valid now.
  const std::string soon = test::detachedSignature(ed(), kText, at(now + 60));
  SigOptions expiresNow;
  // Makes the lifetime 864000 seconds, which ends at kNow itself. The signature is judged 60
  // seconds later, when the key is over.
  expiresNow.keyExpiresAfter = now - test::kBuiltAt;
  // Dated between kNow and the signature, with a reason that counts from its own date.
  SigOptions revokedSoon = at(now + 30);
  revokedSoon.revocationReason = 1;
  EXPECT_EQ(check(readBuilt(KeyBuilder(ed()).userId("A <a@example.org>", expiresNow)), soon),
            "the key has expired");
  EXPECT_EQ(check(readBuilt(KeyBuilder(ed()).userId("A <a@example.org>").revokeKey(revokedSoon)),
                  soon),
            "the key is revoked");
  // The control: with the same revoked key a signature dated now passes, since the revocation is
  // still 30 seconds away.
  EXPECT_EQ(check(readBuilt(KeyBuilder(ed()).userId("A <a@example.org>").revokeKey(revokedSoon)),
                  test::detachedSignature(ed(), kText, at(now))),
            "");
}

TEST(CheckDetached, ForgedSelfSignaturesAreDropped) {
  // A user ID "self-signed" by another key that claims to be this one, and a
  // subkey bound by another key, carry no weight.
  const TestKey& mallory = ed(3);
  // Put together by hand, because the certification has to come from a key other than the primary
  // one in front of it.
  Bytes packets;
  appendPacket(packets, PacketTag::publicKey, ed().packetBody());
  appendPacket(packets, PacketTag::userId, asBytes("A <a@example.org>"));
  SigOptions claim;
  // Without an issuer the forgery cannot be dropped for naming the wrong key; it has to fail in
  // the verification itself.
  claim.issuer = false;
  // Covers the right data for this primary key and user ID, so the signer is the one thing wrong
  // with it.
  appendPacket(packets, PacketTag::signature,
               test::signatureBody(mallory, uint8_t(SigType::certPositive),
                                   userIdSignedData(ed().pub(), asBytes("A <a@example.org>"), false, 4), claim));
  auto ring = readKeyRing(packets);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->keys.size(), 1u);
  // The user ID is kept and just its signature is dropped. The key can still be listed, but the
  // check below finds nothing that vouches for it.
  EXPECT_TRUE(ring->keys[0].userIds[0].selfSignatures.empty());
  // The document signature is genuine and made by this primary key; it is refused because the key
  // has no self-signature left.
  EXPECT_EQ(check(ring->keys[0], test::detachedSignature(ed(), kText, at(test::kBuiltAt))),
            "the key has no valid self-signature");
}

TEST(CheckDetached, VersionSixKeysVerify) {
  // Version 6 changes how fingerprints and signed data are formed, so the whole path from reading
  // the key to checking is run again. The subkey uses Ed448, so both Edwards curves are covered.
  const TestKey& v6 = cachedTestKey({.algorithm = PubAlgo::ed25519, .version = 6});
  const TestKey& v6sub = cachedTestKey({.algorithm = PubAlgo::ed448, .version = 6});
  // In version 6 the direct-key signature is where the key's own properties belong, so it is built
  // in before the user ID.
  Key key = readBuilt(KeyBuilder(v6).directSignature().userId("S <s@example.org>").subkey(v6sub));
  EXPECT_EQ(check(key, test::detachedSignature(v6, kText, at(test::kBuiltAt))), "");
  EXPECT_EQ(check(key, test::detachedSignature(v6sub, kText, at(test::kBuiltAt))), "");
  // The signature covers a longer text than the one checked, which makes sure that version 6
  // signatures are really compared and not just accepted.
  EXPECT_NE(check(key, test::detachedSignature(v6, kText + "x", at(test::kBuiltAt))), "");
}

}  // namespace
}  // namespace mervanto::openpgp
