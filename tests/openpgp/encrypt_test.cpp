// Messages sealed by encryptTo, opened by real peers: gpg with either
// recipient's secret key alone, and sq.
#include <gtest/gtest.h>

#include <random>

#include "openpgp/encrypt.h"
#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "support/gpg_home.h"

namespace mervanto::openpgp {
namespace {

using test::GpgHome;

// Anything but exactly one key throws, which gtest reports as a failure of the running test, so
// callers can use the returned copy unchecked.
Key readOne(const std::string& armored) {
  auto keys = readArmoredKeys(armored);
  if (!keys || keys->size() != 1) throw std::runtime_error("expected one key");
  return (*keys)[0];
}

// The seed fixes the bytes, so a failing size can be repeated. The text holds any byte value, NULs
// and line ends included, so a peer that treated it as text would alter it.
std::string randomText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Seals plaintext, written in pieces of `step` bytes.
std::string seal(const std::vector<const Key*>& to, std::string_view plaintext, size_t step) {
  BufferSink out;
  auto w = encryptTo(out, to);
  if (!w) throw std::runtime_error(w.error().message());
  // Empty plaintext skips the loop, so close() alone has to produce a whole message. The last
  // piece may be short: 65468 bytes in steps of 1000 make 65 full writes and one of 468. A step of
  // 0 would never end.
  for (size_t i = 0; i < plaintext.size(); i += step) {
    auto r = (*w)->write(asBytes(plaintext.substr(i, step)));
    if (!r) throw std::runtime_error(r.error().message());
  }
  // The sink holds a complete message only after close(), so it must succeed before the bytes are
  // taken.
  if (auto r = (*w)->close(); !r) throw std::runtime_error(r.error().message());
  return std::string(asText(out.bytes));
}

// A recipient: a gpg home that holds only this secret key, and the key file
// for sq.
struct Recipient {
  std::unique_ptr<GpgHome> home = std::make_unique<GpgHome>();
  test::GeneratedKey made;
  Key key;
  std::filesystem::path secretFile;

  explicit Recipient(test::GeneratedKey generated) : made(std::move(generated)) {
    // With no other secret key in this home, gpg can open a message only through this recipient's
    // own session key packet.
    home->importKey(made.secretKey);
    key = readOne(made.publicKey);
    secretFile = home->path() / "secret.asc";
    test::writeFile(secretFile, made.secretKey);
  }
};

class EncryptTo : public ::testing::Test {
 protected:
  // Both recipients are made once and shared, so tests must leave them unchanged. The maker home
  // goes away on return; the secret key lives on in the GeneratedKey.
  static void SetUpTestSuite() {
    GpgHome maker;
    ed25519 = new Recipient(maker.generate("Alice <alice@example.org>", "ed25519"));
    rsa = new Recipient(test::cachedKey("rsa3072"));
  }
  static void TearDownTestSuite() {
    delete ed25519;
    delete rsa;
  }
  static Recipient* ed25519;
  static Recipient* rsa;
};
Recipient* EncryptTo::ed25519 = nullptr;
Recipient* EncryptTo::rsa = nullptr;

// gpg's status lines of a decryption.
test::CommandResult gpgDecrypt(const Recipient& r, const std::string& payload) {
  // Status lines go to stderr beside gpg's own messages, which leaves stdout as exactly the
  // plaintext.
  return r.home->run({"--status-fd", "2", "--decrypt"}, payload);
}

TEST_F(EncryptTo, WritesOneSessionKeyPerRecipientInOrderThenTheEncryptedPacket) {
  std::string payload = seal({&ed25519->key, &rsa->key}, "hello", 5);
  PacketReader packets(asBytes(payload));
  std::vector<Packet> got;
  while (!packets.atEnd()) {
    auto p = packets.next();
    ASSERT_TRUE(p) << p.error().message();
    got.push_back(*p);
  }
  ASSERT_EQ(got.size(), 3u);
  // Each names the recipient's encryption subkey, not the primary key.
  const PublicKey& cv25519 = ed25519->key.subkeys.at(0).key;
  const PublicKey& rsaSub = rsa->key.subkeys.at(0).key;
  struct Expect {
    const PublicKey& key;
    uint8_t algo;
  };
  // In OpenPGP's numbering 18 is ECDH and 1 is RSA. The rows stand in the order the recipients
  // were given to seal().
  const Expect expect[] = {{cv25519, 18}, {rsaSub, 1}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].tag, uint8_t(PacketTag::publicKeyEncryptedSessionKey));
    // A version 3 session key packet starts with its version, then eight bytes of key ID and one
    // of algorithm, so the checks below read ten bytes.
    ASSERT_GE(got[i].body.size(), 10u);
    EXPECT_EQ(got[i].body[0], 3);
    EXPECT_EQ(Bytes(got[i].body.begin() + 1, got[i].body.begin() + 9), expect[i].key.keyId);
    EXPECT_EQ(got[i].body[9], expect[i].algo);
  }
  EXPECT_EQ(got[2].tag, uint8_t(PacketTag::symEncryptedIntegrityProtectedData));
  EXPECT_EQ(got[2].body.at(0), 1);

  // Both keys prefer AES-256 (algorithm 9); the MDC is checked; the literal
  // data is binary ('b' = 98), dated 0 and named mervanto.payload.
  auto r = gpgDecrypt(*ed25519, payload);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  EXPECT_NE(r.err.find("[GNUPG:] DECRYPTION_INFO 2 9"), std::string::npos) << r.err;
  // gpg prints the format in hex, so 98 shows as 62; the 0 after it is the date.
  EXPECT_NE(r.err.find("[GNUPG:] PLAINTEXT 62 0 mervanto.payload"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[GNUPG:] GOODMDC"), std::string::npos) << r.err;
}

// The literal body is 22 bytes longer than its content: format 1, name length 1, name 16, date 4.
// So 65467 bytes give 65489, and 1 + 18 + 6 + 65489 + 22 = 65536. The sizes on either side end one
// byte short of the chunk and one byte past it.
TEST_F(EncryptTo, PeersDecryptEverySizeWithEitherKey) {
  struct Size {
    size_t bytes;
    size_t step;
  };
  // Empty, one byte, exactly one 64 KiB chunk, several megabytes whose
  // chunk edges fall inside writes, and around 65467 bytes, where the
  // encrypted packet's body (version, prefix, literal packet of 65489
  // bytes with its 6-byte header, detection code) is exactly one 64 KiB chunk.
  const Size sizes[] = {{0, 1},          {1, 1},          {65536, 65536},
                        {65466, 65466},  {65467, 65467},  {65468, 1000},
                        {(size_t(3) << 20) + 4321, 100000}};
  // Each recipient comes first once and second once, so a peer must also find its session key
  // behind one it cannot use.
  const std::vector<const Key*> orders[] = {{&ed25519->key, &rsa->key},
                                            {&rsa->key, &ed25519->key}};
  for (const auto& size : sizes) {
    std::string plaintext = randomText(size.bytes, unsigned(size.bytes));
    for (const auto& order : orders) {
      std::string payload = seal(order, plaintext, size.step);
      for (const Recipient* r : {ed25519, rsa}) {
        std::string what = std::to_string(size.bytes) + " bytes for " + r->made.fingerprint +
                           (order[0] == &ed25519->key ? " (Ed25519 first)" : " (RSA first)");
        auto g = gpgDecrypt(*r, payload);
        EXPECT_EQ(g.status, 0) << what << ": " << g.err;
        // Comparing inside EXPECT_TRUE keeps megabytes of random bytes out of the failure output.
        EXPECT_TRUE(g.out == plaintext) << "gpg, " << what;

        auto s = test::runCommand(
            {"sq", "decrypt", "--recipient-key", r->secretFile.string(), "-o", "-"}, payload);
        EXPECT_EQ(s.status, 0) << what << ": " << s.err;
        EXPECT_TRUE(s.out == plaintext) << "sq, " << what;
      }
    }
  }
}

// Bob lists AES-192 and AES-128 but not AES-256, while Alice prefers AES-256. The result must be
// AES-128 (algorithm 7), not Bob's first choice.
TEST_F(EncryptTo, UsesAes128WhenARecipientDoesNotPreferAes256) {
  GpgHome home;
  auto made = home.generate("Bob <bob@example.org>", "ed25519");
  home.mustRun({"--command-fd", "0", "--edit-key", made.fingerprint},
               "setpref AES192 AES SHA256 Uncompressed\ny\nsave\n");
  // The key is exported again after the edit, since made.publicKey dates from before the new
  // preferences.
  Key bob = readOne(home.exportPublic(made.fingerprint));

  // Both orders are tried so that the cipher cannot depend on which recipient is looked at first
  // or last.
  for (const auto& order : {std::vector<const Key*>{&ed25519->key, &bob},
                            std::vector<const Key*>{&bob, &ed25519->key}}) {
    std::string payload = seal(order, "for both", 8);
    auto r = home.run({"--status-fd", "2", "--decrypt"}, payload);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "for both");
    EXPECT_NE(r.err.find("[GNUPG:] DECRYPTION_INFO 2 7"), std::string::npos) << r.err;
  }
}

TEST_F(EncryptTo, RefusesMissingRecipientsAndKeysWithoutEncryptionKey) {
  GpgHome home;
  home.mustRun({"--quick-gen-key", "Signer <signer@example.org>", "ed25519", "sign,cert", "never"});
  Key signOnly = readOne(home.mustRun({"--armor", "--export", "signer@example.org"}));

  struct Case {
    const char* name;
    std::vector<const Key*> to;
    std::string error;
  };
  const Case cases[] = {
      {"no recipients", {}, "cannot encrypt a message without recipients"},
      {"sign-only key second",
       {&ed25519->key, &signOnly},
       "cannot encrypt to key " + toHex(signOnly.primary.keyId) +
           ": it has no valid encryption key"},
  };
  for (const auto& c : cases) {
    BufferSink out;
    auto w = encryptTo(out, c.to);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().message(), c.error) << c.name;
    // The bad key stands second, so an empty sink shows that the recipients are all checked before
    // a session key is written for the first.
    EXPECT_TRUE(out.bytes.empty()) << c.name << ": wrote before failing";
  }
}

TEST_F(EncryptTo, CloseEndsTheMessageOnce) {
  BufferSink out;
  auto w = encryptTo(out, {&ed25519->key});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write(asBytes("data")));
  ASSERT_TRUE((*w)->close());
  // Taken after the first close, so anything added by the second close or the late write would
  // show as a change in size.
  size_t size = out.bytes.size();
  EXPECT_TRUE((*w)->close());
  EXPECT_FALSE((*w)->write(asBytes("more")));
  EXPECT_EQ(out.bytes.size(), size);
  auto r = gpgDecrypt(*ed25519, std::string(asText(out.bytes)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "data");
}

}  // namespace
}  // namespace mervanto::openpgp
