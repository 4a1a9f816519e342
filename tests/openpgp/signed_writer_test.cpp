// Signed messages framed around a detached signature: our reader takes them
// as the one-pass signed messages they are, and a signature that is not the
// one announced never goes in. Also which of a key's keys may sign.
#include "openpgp/signed_writer.h"

#include <gtest/gtest.h>

#include "openpgp/key_reader.h"
#include "openpgp/signed_message.h"
#include "openpgp/validity.h"
#include "support/pgp_builder.h"

namespace mervanto::openpgp {
namespace {

using test::KeyBuilder;
using test::SigOptions;
using test::cachedTestKey;

const test::TestKey& ed(int slot = 0) {
  return cachedTestKey({.algorithm = PubAlgo::ed25519}, slot);
}

Key readBuilt(const KeyBuilder& b) {
  auto ring = readKeyRing(b.packets());
  if (!ring || ring->keys.size() != 1) throw std::runtime_error("built key does not read");
  return ring->keys[0];
}

// Detached signature packets as gpg writes them, over content.
Bytes detached(const test::TestKey& signer, std::string_view content, SigOptions opt = {},
               SigType type = SigType::binary) {
  Bytes out;
  appendPacket(out, PacketTag::signature,
               test::signatureBody(signer, uint8_t(type), asBytes(content), opt));
  return out;
}

// The message made of the content (announced as `size` bytes) and the
// signatures; or the writer's error.
Result<Bytes> frame(const PublicKey& signer, std::string_view content, ByteView signatures,
                    uint64_t size, uint64_t longestFixed = UINT32_MAX) {
  BufferSink out;
  auto w = SignedWriter::start(out, signer, HashAlgo::sha256, "report.pdf", size, 1700000000,
                               longestFixed);
  if (!w) return Unexpected(w.error());
  if (auto r = (*w)->write(asBytes(content)); !r) return Unexpected(r.error());
  if (auto r = (*w)->finish(signatures); !r) return Unexpected(r.error());
  return out.bytes;
}

TEST(SignedWriter, FramesMessagesOurReaderVerifies) {
  Key key = readBuilt(KeyBuilder(ed()).userId("A <a@example.org>"));
  // Sizes in one fixed length, and (as for files past 4 GiB) in partial chunks.
  struct Case {
    size_t size;
    uint64_t longestFixed;
  } cases[] = {{0, UINT32_MAX}, {1, UINT32_MAX}, {70000, UINT32_MAX}, {70000, 100}, {5, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, fixed up to " << c.longestFixed);
    std::string content(c.size, 'c');
    // A second signer from the user's gpg.conf comes first: only ours stays.
    Bytes sigs = detached(ed(1), content);
    append(sigs, detached(ed(), content));
    auto message = frame(key.primary, content, sigs, c.size, c.longestFixed);
    ASSERT_TRUE(message) << message.error().message();
    MemorySource in(*message);
    BufferSink got;
    auto name = verifySigned(in, key, Time(), got, UINT64_MAX);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "report.pdf");
    EXPECT_EQ(asText(got.bytes), content);
  }
}

TEST(SignedWriter, RefusesWhatTheAnnouncementDidNotPromise) {
  Key key = readBuilt(KeyBuilder(ed()).userId("A <a@example.org>"));
  const std::string content = "the figures";
  SigOptions sha512;
  sha512.hash = HashAlgo::sha512;
  Bytes notSignature;
  appendPacket(notSignature, PacketTag::literalData, asBytes("b\0\0\0\0\0x"));
  struct Case {
    std::string what;
    Bytes sigs;
    uint64_t size;
    std::string error;
  } cases[] = {
      {"another key", detached(ed(1), content), content.size(),
       "gpg signed with key " + toHex(ed(1).pub().keyId) + ", not with the announced " +
           toHex(key.primary.keyId)},
      {"another hash", detached(ed(), content, sha512), content.size(),
       "gpg's signature is not the one announced: it uses SHA-512, not SHA-256"},
      {"a text signature", detached(ed(), content, {}, SigType::text), content.size(),
       "gpg's signature is not the one announced: it is a signature of type 0x01, not of "
       "binary data"},
      {"no signature", {}, content.size(), "gpg gave no signature"},
      {"another packet", notSignature, content.size(), "gpg's signature holds a packet of type 11"},
      {"content short", detached(ed(), content), content.size() + 1,
       "the content ended after 11 of the 12 bytes announced"},
      {"content long", detached(ed(), content), content.size() - 1,
       "the content is longer than the 10 bytes announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = frame(key.primary, content, c.sigs, c.size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(LiteralName, KeepsWholeCharactersWithinTheLimit) {
  std::string ascii(300, 'a');
  EXPECT_EQ(literalName(ascii), ascii.substr(0, 255));
  // "é" is two bytes: the one that would be cut in two goes whole.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  EXPECT_EQ(literalName(accents), accents.substr(0, 254));
  EXPECT_EQ(literalName("short.txt"), "short.txt");
}

TEST(SigningKeysAt, NewestValidSigningSubkeysThenThePrimaryKey) {
  const Seconds now{std::chrono::seconds(test::kBuiltAt + 86400)};
  auto subkeyMadeAt = [](uint32_t offset) -> const test::TestKey& {
    return cachedTestKey({.algorithm = PubAlgo::ed25519, .created = test::kBuiltAt + offset});
  };
  SigOptions bound, unbacked;
  bound.created = unbacked.created = test::kBuiltAt + 1000;
  unbacked.backSignature = false;
  Key key = readBuilt(KeyBuilder(ed())
                          .userId("A <a@example.org>")
                          .subkey(subkeyMadeAt(100), bound)
                          .subkey(subkeyMadeAt(300), unbacked)  // may not sign
                          .subkey(subkeyMadeAt(200), bound));
  ASSERT_EQ(key.subkeys.size(), 3u);
  std::vector<const PublicKey*> want = {&key.subkeys[2].key, &key.subkeys[0].key, &key.primary};
  EXPECT_EQ(signingKeysAt(key, now), want);
}

}  // namespace
}  // namespace mervanto::openpgp
