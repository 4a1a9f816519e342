// The shape of the packets in a key: what is kept, dropped or skipped.
#include "openpgp/key_reader.h"

#include <gtest/gtest.h>

#include "openpgp/packet.h"
#include "support/pgp_builder.h"

namespace mervanto::openpgp {
namespace {

using test::KeyBuilder;
using test::cachedTestKey;

// Slots give different keys of the same algorithm. Calls with the same slot return the same cached
// key, so signatures made in separate calls match.
const test::TestKey& ed(int slot = 0) { return cachedTestKey({.algorithm = PubAlgo::ed25519}, slot); }
const test::TestKey& x() { return cachedTestKey({.algorithm = PubAlgo::x25519}); }

TEST(KeyReader, PacketsThatAreIgnoredOrSkipped) {
  // A version 4 key body: the version, four bytes of creation time, algorithm 99, then three bytes
  // of key material.
  Bytes unknownSubkey{4, 0x65, 0x92, 0x00, 0x00, 99, 1, 2, 3};
  Bytes ownCert = KeyBuilder(ed()).userId("A <a@example.org>").packets();
  struct Case {
    const char* name;
    KeyBuilder key;
    size_t keys, userIds, subkeys;
  };
  // OpenPGP treats unknown packet types below 40 as critical, so type 33 drops the whole key while
  // type 45 is just passed over. In the cases that keep the key, the x25519 subkey follows the odd
  // packet, which shows that reading went on.
  Case cases[] = {
      {"trust and marker packets", KeyBuilder(ed()).raw(12, Bytes{0, 0}).userId("A <a@example.org>").raw(10, asBytes("PGP")).subkey(x()), 1, 1, 1},
      {"unknown non-critical packet", KeyBuilder(ed()).userId("A <a@example.org>").raw(45, Bytes{1}).subkey(x()), 1, 1, 1},
      {"unknown subkey algorithm", KeyBuilder(ed()).userId("A <a@example.org>").raw(14, unknownSubkey).subkey(x()), 1, 1, 1},
      {"literal data inside the key", KeyBuilder(ed()).userId("A <a@example.org>").raw(11, Bytes{1, 2}), 0, 0, 0},
      {"unknown critical packet", KeyBuilder(ed()).userId("A <a@example.org>").raw(33, Bytes{1}), 0, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = readKeyRing(c.key.packets());
    ASSERT_TRUE(ring) << ring.error().message();
    ASSERT_EQ(ring->keys.size(), c.keys);
    // A dropped key isn't an error of the read: the ring is empty and marked as skipped, and
    // keys[0] must not be touched.
    if (c.keys == 0) {
      EXPECT_TRUE(ring->skipped);
      continue;
    }
    EXPECT_EQ(ring->keys[0].userIds.size(), c.userIds);
    EXPECT_EQ(ring->keys[0].subkeys.size(), c.subkeys);
  }
  // A broken key between two good ones leaves both good ones.
  Bytes three = ownCert;
  append(three, KeyBuilder(ed(1)).userId("B <b@example.org>").raw(11, Bytes{1}).packets());
  append(three, KeyBuilder(ed(2)).userId("C <c@example.org>").packets());
  auto ring = readKeyRing(three);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->keys.size(), 2u);
  // The third key is found at index 1, so reading picks up again at the next primary key after a
  // broken one.
  EXPECT_EQ(ring->keys[1].userIds[0].text(), "C <c@example.org>");
}

TEST(KeyReader, OnlyVerifiedSelfSignaturesAreKept) {
  const test::TestKey& other = ed(1);
  Bytes uid = toBytes(asBytes("A <a@example.org>"));
  // The builder has already added one valid self-signature. The packets appended below belong to
  // the user ID before them, so their order matters.
  Bytes packets = KeyBuilder(ed()).userId("A <a@example.org>").packets();
  // A certification by another key, and a self-signature over other bytes.
  appendPacket(packets, PacketTag::signature,
               test::signatureBody(other, uint8_t(SigType::certGeneric), userIdSignedData(ed().pub(), uid, false, 4), {}));
  test::SigOptions noIssuer;
  // With no issuer named, the signature can't be dismissed as another key's. Only checking it
  // against the signed bytes shows that it is wrong.
  noIssuer.issuer = false;
  appendPacket(packets, PacketTag::signature,
               test::signatureBody(ed(), uint8_t(SigType::certPositive), asBytes("other bytes"), noIssuer));
  // A user attribute with its self-signature.
  Bytes attribute{0x05, 0x01, 0xAA, 0xBB, 0xCC};
  appendPacket(packets, PacketTag::userAttribute, attribute);
  // Comes after the attribute and so counts for it, not for the user ID.
  appendPacket(packets, PacketTag::signature,
               test::signatureBody(ed(), uint8_t(SigType::certPositive), userIdSignedData(ed().pub(), attribute, true, 4), {}));
  auto ring = readKeyRing(packets);
  ASSERT_TRUE(ring);
  const Key& key = ring->keys[0];
  // Three signatures follow the user ID, and only the builder's own remains.
  EXPECT_EQ(key.userIds[0].selfSignatures.size(), 1u);
  ASSERT_EQ(key.attributes.size(), 1u);
  EXPECT_EQ(key.attributes[0].selfSignatures.size(), 1u);
}

TEST(KeyReader, DataThatIsNotAKey) {
  Bytes sigFirst;
  appendPacket(sigFirst, PacketTag::signature,
               test::signatureBody(ed(), uint8_t(SigType::binary), asBytes("x"), {}));
  auto r = readKeyRing(sigFirst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "OpenPGP data does not begin with a key (packet type 2)");
  // 0xC6 starts a public key packet and 0x50 announces 80 bytes, but none follow.
  EXPECT_FALSE(readKeyRing(Bytes{0xC6, 0x50}));  // cut-off framing fails the whole read
  // No data at all is a successful read with no keys, unlike data that starts with something else.
  auto empty = readKeyRing({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
}

}  // namespace
}  // namespace mervanto::openpgp
