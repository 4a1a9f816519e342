// Keys and signatures made by gpg, read and checked by our library.
#include <gtest/gtest.h>

#include "openpgp/armor.h"
#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "openpgp/validity.h"
#include "support/gpg_home.h"

namespace mervanto::openpgp {
namespace {

using test::GpgHome;

Seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

Key readOne(const std::string& armored) {
  auto keys = readArmoredKeys(armored);
  EXPECT_TRUE(keys) << (keys ? "" : keys.error().message());
  if (!keys || keys->size() != 1) throw std::runtime_error("expected one key");
  return (*keys)[0];
}

Result<> checkSignature(const Key& key, std::string_view data, const std::string& armoredSig) {
  auto block = decodeArmor(armoredSig);
  if (!block) return fail(block.error());
  PacketReader packets(block->data);
  auto packet = packets.next();
  if (!packet) return fail(packet.error());
  auto sig = parseSignature(packet->body);
  if (!sig) return fail(sig.error());
  const PublicKey* signer = findSigner(key, *sig);
  if (!signer) return fail("no signer");
  if (auto r = checkSignerAt(key, *signer, *sig, now()); !r) return r;
  return verifySignatureOver(*signer, *sig, asBytes(data));
}

TEST(GpgInterop, Ed25519KeyReadsAndVerifies) {
  GpgHome home;
  auto made = home.generate("Alice <alice@example.org>");
  Key key = readOne(made.publicKey);
  EXPECT_EQ(toHex(key.primary.fingerprint), made.fingerprint);
  ASSERT_EQ(key.userIds.size(), 1u);
  EXPECT_EQ(key.userIds[0].text(), "Alice <alice@example.org>");
  ASSERT_NE(key.userIds[0].selfSignature(), nullptr);
  ASSERT_EQ(key.subkeys.size(), 1u);
  EXPECT_NE(key.subkeys[0].binding(), nullptr);
  EXPECT_EQ(key.subkeys[0].key.curveName(), "Curve25519");

  Key fromSecret = readOne(made.secretKey);
  EXPECT_EQ(fromSecret.primary.fingerprint, key.primary.fingerprint);
  EXPECT_EQ(fromSecret.subkeys.size(), 1u);

  std::string text = "hello\n";
  std::string sig = home.detachSign(made.fingerprint, text);
  EXPECT_TRUE(checkSignature(key, text, sig));
  EXPECT_FALSE(checkSignature(key, "hellO\n", sig));
  EXPECT_EQ(encryptionKeysAt(key, now()).size(), 1u);
}

}  // namespace
}  // namespace mervanto::openpgp
