// The primitives behind encrypted messages, checked against published vectors
// (RFC 3394, RFC 5869, RFC 7748) and against vectors made with an independent
// implementation (Python's cryptography package) for the OpenPGP session key
// constructions that no peer tool on this machine speaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/ecdh.h"
#include "openpgp/crypto/keywrap.h"
#include "openpgp/session_key.h"
#include "support/hex.h"

namespace mervanto::openpgp {
namespace {

// Runs each crypto primitive on fixed hex input and compares the result with fixed hex output,
// then feeds it input that must be refused. Calls return a result that tests false on failure, so
// the tests assert it before reading the value. Where a function would normally draw a random
// ephemeral key, the test first passes a fixed one to get a repeatable answer, then calls again
// without it to see the output change. The session key tests at the end build their recipient keys
// by hand on a shared base and call the packet builder, not the primitives.
Bytes hex(std::string_view h) { return test::fromHex(h); }

// For each key, the 45-byte plaintext is cut into pieces of several sizes, and all of them must
// give the same ciphertext. Step 16 gives pieces of 16, 16 and 13 bytes, and step 17 gives 17, 17
// and 11, so a keystream position lost between two updates would show.
TEST(CfbStream, MatchesVectorsWhateverTheChunking) {
  struct Case {
    const char* key;
    const char* ciphertext;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f",
       "c5ab2a2f98a976b6540dc832f696bd159cfe0259afe6f08378a34f0ca98e627f314dd3114f141ec5db5819d09"
       "3"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "f19a11ae356fb2e492b1d33a8a7012ec62745f1a660c580ae9be38629899e73cdaee9315110884ab52e3a6aa1"
       "a"},
  };
  Bytes plain = hex(
      "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b22293037");
  for (const auto& c : cases) {
    Bytes expected = hex(c.ciphertext);
    // Chunks that end inside a block, on a block edge, and one byte at a time.
    for (size_t step : {size_t(1), size_t(7), size_t(16), size_t(17), plain.size()}) {
      // CFB carries the previous ciphertext block from one update to the next, so each step size
      // needs a new pair. A stream left from the last round would not start at the beginning of
      // the vector.
      auto enc = crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, hex(c.key));
      auto dec = crypto::CfbStream::open(crypto::CfbStream::Direction::decrypt, hex(c.key));
      ASSERT_TRUE(enc && dec);
      Bytes out(plain.size());
      Bytes back(plain.size());
      for (size_t i = 0; i < plain.size(); i += step) {
        // Shortens the last piece to what is left: with step 7 the seventh piece starts at 42 and
        // holds 3 bytes.
        size_t n = std::min(step, plain.size() - i);
        ASSERT_TRUE(enc->update(ByteView(plain).subspan(i, n), std::span(out).subspan(i, n)));
        // The decryptor reads what the encryptor has just written to the same range of out, so the
        // encrypting update has to come first.
        ASSERT_TRUE(dec->update(ByteView(out).subspan(i, n), std::span(back).subspan(i, n)));
      }
      // The round trip alone would also pass if both directions shared the same mistake; the fixed
      // ciphertext rules that out.
      EXPECT_EQ(toHex(out), toHex(expected)) << "step " << step;
      EXPECT_EQ(back, plain) << "step " << step;
    }
  }
  // AES keys are 16, 24 or 32 bytes long, so a 20-byte key must fail when the stream is opened,
  // before any data is given to it.
  EXPECT_FALSE(crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, Bytes(20)));
}

// The wrapped form is 8 bytes longer than the input, 24 for 16 and 40 for 32, because it carries
// an integrity block. The expected strings are in upper case because toHex writes upper case and
// the comparison is on text.
TEST(AesKeyWrap, Rfc3394VectorsAndRefusals) {
  auto w128 = crypto::aesKeyWrap(hex("00CF3BA3E3CC6CC2887CA4115725F521"),
                                 hex("00112233445566778899AABBCCDDEEFF"));
  ASSERT_TRUE(w128);
  EXPECT_EQ(toHex(*w128), "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
  auto w256 =
      crypto::aesKeyWrap(hex("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397"),
                         hex("00112233445566778899AABBCCDDEEFF00CF3BA3E3CC6CC2887CA4115725F521"));
  ASSERT_TRUE(w256);
  EXPECT_EQ(toHex(*w256),
            "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
  // In each of the three refusals only one argument is wrong, so the failure can have no other
  // cause. The 16-byte key goes with bad data lengths, and the 15-byte key goes with a good one.
  EXPECT_FALSE(crypto::aesKeyWrap(Bytes(16), Bytes(20)));  // not a multiple of 8
  EXPECT_FALSE(crypto::aesKeyWrap(Bytes(16), Bytes(8)));   // too short
  EXPECT_FALSE(crypto::aesKeyWrap(Bytes(15), Bytes(16)));  // no such AES key size
}

TEST(Hkdf, Rfc5869EmptySaltAndInfo) {
  // SHA-256 yields 32 bytes a round, so asking for 42 forces a second round of which only 10 bytes
  // are kept. This covers both the chaining of rounds and the final cut.
  auto okm = crypto::hkdf(HashAlgo::sha256, Bytes(22, 0x0b), {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(toHex(*okm),
            "8DA4E775A563C18F715F802A063C5A31B8A11F5C5EE1879EC3454E5F3C738D2D9D201395FAA4B61A96C8");
}

// xdhAgree plays the sender: it takes the recipient's public key and an optional ephemeral private
// key, and returns the ephemeral public key together with the shared secret.
TEST(XdhAgree, Rfc7748VectorsAndFreshKeys) {
  struct Case {
    crypto::XdhCurve curve;
    const char *alicePrivate, *alicePublic, *bobPublic, *shared;
  };
  const Case cases[] = {
      {crypto::XdhCurve::x25519,
       "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {crypto::XdhCurve::x448,
       "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f1"
       "27ab1d9ac2d8c0a598726b",
       "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88"
       "120d53177f80e532c41fa0",
       "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57a"
       "ec3dae07bdc1c67bf33609",
       "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c244030"
       "85d59a449a5037514a879d"},
  };
  for (const auto& c : cases) {
    // Alice's private key stands in for the ephemeral one, so the returned public key must be hers
    // and the secret must be the one she shares with Bob.
    auto fixed = crypto::xdhAgree(c.curve, hex(c.bobPublic), hex(c.alicePrivate));
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->ephemeralPublic, hex(c.alicePublic));
    EXPECT_EQ(fixed->sharedSecret, hex(c.shared));

    // Two fresh agreements use different ephemeral keys.
    auto a = crypto::xdhAgree(c.curve, hex(c.bobPublic));
    auto b = crypto::xdhAgree(c.curve, hex(c.bobPublic));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ephemeralPublic, b->ephemeralPublic);
    EXPECT_NE(a->sharedSecret, b->sharedSecret);

    // The short key is filled with ones and the zero key has the full length. That way one is
    // refused for its length alone and the other for its value alone.
    size_t size = crypto::xdhSize(c.curve);
    // A public key of the wrong length, and the point of order 1 (u = 0) whose
    // shared secret would be all zero, are refused.
    EXPECT_FALSE(crypto::xdhAgree(c.curve, Bytes(size - 1, 1)));
    EXPECT_FALSE(crypto::xdhAgree(c.curve, Bytes(size, 0)));
  }
}

// Gives the fields the test keys have in common; the caller adds native for X25519 and X448, or
// the curve, its OID, the point and the KDF parameters for ECDH. The key ID and fingerprint must
// stay as they are: the ID stands in each expected body, and OpenPGP mixes the fingerprint into
// ECDH key derivation.
PublicKey encryptionKey(PubAlgo algo) {
  PublicKey key;
  key.version = 4;
  key.algorithm = algo;
  key.keyId = hex("0123456789ABCDEF");
  key.fingerprint = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  return key;
}

TEST(SessionKeyPacket, MatchesIndependentVectors) {
  struct Case {
    const char* name;
    PublicKey key;
    SymAlgo algo;
    const char* sessionKey;
    const char* ephemeralSecret;
    const char* body;
  };
  const char* key32 = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
  const char* key16 = "101112131415161718191a1b1c1d1e1f";
  auto x25519 = encryptionKey(PubAlgo::x25519);
  x25519.native = hex("13be4feaeaf204c7fd3358fc9c00721881d174278128227ec674f37f7fe97b6d");
  auto x448 = encryptionKey(PubAlgo::x448);
  x448.native = hex(
      "02e0e2f24768d9c5f3db3b49bb260404611ab670c112974cefb817c4c832ea5594e77752bd084eca35df7b47164"
      "21418713821c5fe3c955e");
  // ECDH keys keep their point in mpis with a leading 0x40 byte, while the two native keys above
  // hold the bare point.
  auto cv25519 = encryptionKey(PubAlgo::ecdh);
  cv25519.curve = crypto::Curve::curve25519;
  cv25519.curveOid = hex("2b060104019755010501");
  cv25519.mpis = {hex("4050a61409b1ddd0325e9b16b700e719e9772c07000b1bd7786e907c653d20495d")};
  cv25519.kdfHash = 8;
  cv25519.kdfCipher = 7;
  auto cv448 = encryptionKey(PubAlgo::ecdh);
  cv448.curve = crypto::Curve::curve448;
  cv448.curveOid = hex("2b656f");
  cv448.mpis = {hex(
      "404057db3e7e9dd0a005b371655e7a93508f92610c94492a42f81f910809876745b6c97062f407b6f265445240"
      "3b0e80fd3a688334e72e7876")};
  cv448.kdfHash = 10;
  cv448.kdfCipher = 9;

  const Case cases[] = {
      {"X25519", x25519, SymAlgo::aes256, key32,
       "0909090909090909090909090909090909090909090909090909090909090909",
       "030123456789abcdef1957db4b359f23ae5e146e4e2512056704722506348c150c14753d0c933d04d4212909f2"
       "5853070721da4797878b27d42bd723987bca0aa7d053aa354ca41de85a4b3b59ecd9558d60655c"},
      {"X448", x448, SymAlgo::aes128, key16,
       "09090909090909090909090909090909090909090909090909090909090909090909090909090909090909090909"
       "09090909090909090909",
       "030123456789abcdef1a0e43131ffb18876504e2d39a4bd69fe25ecf228e2c871f909f322fbd2fac84ba4a27fa"
       "7519712192e671da433c1664c4a5b61dad003e2e8a1907419fa1ca69bd43bdcec24cd744004f66697864ace35d"
       "965e"},
      {"ECDH Curve25519", cv25519, SymAlgo::aes256, key32,
       "0606060606060606060606060606060606060606060606060606060606060606",
       "030123456789abcdef12010740f5b2d6e60f9477e310c2982daaa6c9136c108a1777c5947e448fa37d68174557"
       "305c4828749b210491f6f17ead43c6d083375ca985d9309e8d259f89086787753fdf31f303e4f7a53fc429103f"
       "b2102c5f"},
      {"ECDH Curve448", cv448, SymAlgo::aes128, key16,
       "06060606060606060606060606060606060606060606060606060606060606060606060606060606060606060606"
       "06060606060606060606",
       "030123456789abcdef1201c7406f8d7eb6d86752854eaa3b8e138e1707639d6fe80d137add1c9a23ec03ad22bd"
       "c9b7efbed47939a82575d5ef5641f492dc0ab9d3f9f0cad720415aebf95ed15954f0b2a5c23a0d0a6db985ae11"
       "9bb2f7c5fadcd59d5c9b9837"},
  };
  for (const auto& c : cases) {
    SessionKey sk{c.algo, hex(c.sessionKey)};
    // With the ephemeral secret fixed nothing random remains, as AES key wrap is itself
    // deterministic, so the whole body can be compared byte for byte.
    auto body = sessionKeyPacketBody(c.key, sk, hex(c.ephemeralSecret));
    ASSERT_TRUE(body) << c.name << ": " << body.error().message();
    // The vectors are in lower case and toHex writes upper case, so the expected text goes through
    // hex and back to match.
    EXPECT_EQ(toHex(*body), toHex(hex(c.body))) << c.name;
    // Without a fixed ephemeral key every packet differs.
    auto a = sessionKeyPacketBody(c.key, sk);
    auto b = sessionKeyPacketBody(c.key, sk);
    ASSERT_TRUE(a && b) << c.name;
    // A new ephemeral key changes the contents but not the length, since the points and the
    // wrapped key have fixed sizes.
    EXPECT_EQ(a->size(), body->size()) << c.name;
    EXPECT_NE(*a, *b) << c.name;
  }
}

// Each key is meant to fail for one reason, and the exact message shows which one was found. The
// session key is a proper 16 bytes for AES-128, so it cannot be the cause.
TEST(SessionKeyPacket, RefusesKeysItCannotEncryptTo) {
  SessionKey sk{SymAlgo::aes128, Bytes(16, 1)};
  auto p256 = encryptionKey(PubAlgo::ecdh);
  p256.curve = crypto::Curve::p256;
  p256.curveOid = hex("2a8648ce3d030107");
  p256.mpis = {Bytes(65, 4)};
  // These are the KDF values of the Curve25519 key accepted in the test above, which leaves the
  // curve as the reason for the refusal.
  p256.kdfHash = 8;
  p256.kdfCipher = 7;
  auto weakKdf = encryptionKey(PubAlgo::ecdh);
  weakKdf.curve = crypto::Curve::curve25519;
  weakKdf.curveOid = hex("2b060104019755010501");
  weakKdf.mpis = {hex("4050a61409b1ddd0325e9b16b700e719e9772c07000b1bd7786e907c653d20495d")};
  weakKdf.kdfHash = 2;  // SHA-1
  weakKdf.kdfCipher = 7;
  auto badPoint = weakKdf;
  // The copy starts with the refused hash, so it is set back to the accepted one. Otherwise this
  // key would have two faults and the message could name the wrong one.
  badPoint.kdfHash = 8;
  badPoint.mpis[0][0] = 0x04;
  auto v6 = encryptionKey(PubAlgo::x25519);
  v6.version = 6;
  // The point has the right length of 32 bytes, so the version is what gets this key refused.
  v6.native = Bytes(32, 9);

  struct Case {
    const char* name;
    PublicKey key;
    const char* error;
  };
  const Case cases[] = {
      {"signing algorithm", encryptionKey(PubAlgo::ed25519), "public-key algorithm 27 is not supported for encryption"},
      {"NIST curve", p256, "ECDH on the P-256 curve is not supported"},
      {"SHA-1 KDF", weakKdf, "unsupported ECDH key derivation parameters"},
      {"point without 0x40", badPoint, "invalid ECDH public key"},
      {"version 6 key", v6, "cannot encrypt to a version 6 key"},
  };
  for (const auto& c : cases) {
    auto body = sessionKeyPacketBody(c.key, sk);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace mervanto::openpgp
