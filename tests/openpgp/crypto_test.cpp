// The contract of the neutral crypto headers, which the OpenSSL and the
// libgcrypt backend must both meet: published digests, streaming and copied
// hash states, in-place CFB, an RFC 8032 signature, and the same one-line
// error for every bad input. ./scripts/test runs this file against both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/ecc.h"
#include "openpgp/crypto/ecdh.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/keywrap.h"
#include "openpgp/crypto/rsa.h"
#include "support/hex.h"

namespace mervanto::openpgp {
namespace {

using test::fromHex;

// The chunk and copy test walks this list, so a hash added to the enum is covered there once it is
// entered here. The table of published digests is separate and needs its own entry.
const HashAlgo kAllHashes[] = {HashAlgo::md5,    HashAlgo::sha1,     HashAlgo::ripemd160,
                               HashAlgo::sha224, HashAlgo::sha256,   HashAlgo::sha384,
                               HashAlgo::sha512, HashAlgo::sha3_256, HashAlgo::sha3_512};

TEST(Hasher, PublishedDigestsOfAbc) {
  struct Case {
    HashAlgo algo;
    const char* digest;
  };
  const Case cases[] = {
      {HashAlgo::md5, "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgo::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgo::ripemd160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {HashAlgo::sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {HashAlgo::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgo::sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {HashAlgo::sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {HashAlgo::sha3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {HashAlgo::sha3_512,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const auto& c : cases) {
    // A missing algorithm stops the test here with its name, before the result is dereferenced.
    auto d = crypto::digest(c.algo, asBytes("abc"));
    ASSERT_TRUE(d) << hashName(c.algo);
    EXPECT_EQ(*d, fromHex(c.digest)) << hashName(c.algo);
    // Ties the size table to what the backend really returns; code that sizes buffers by hashSize
    // depends on the two agreeing.
    EXPECT_EQ(d->size(), hashSize(c.algo)) << hashName(c.algo);
  }
}

TEST(Hasher, ChunksAndCopiesGiveTheOneShotDigest) {
  std::string data;
  // Joins multiples of 7919 as "0,7919,15838," and so on until at least 1000 bytes are there, so
  // the text has no short repeating block that could hide a piece hashed twice or out of order.
  for (int i = 0; data.size() < 1000; ++i) data += std::to_string(i * 7919) + ",";
  const std::string tail = "a different ending";
  for (HashAlgo algo : kAllHashes) {
    SCOPED_TRACE(std::string(hashName(algo)));
    auto whole = crypto::digest(algo, asBytes(data));
    // The reference for the copied state: the copy has seen data and then gets the tail, which
    // must equal hashing both joined together.
    auto withTail = crypto::digest(algo, asBytes(data + tail));
    ASSERT_TRUE(whole && withTail);
    // Pieces that straddle every block size in use (64, 128, 72, 136, 144).
    auto h = crypto::Hasher::create(algo);
    ASSERT_TRUE(h);
    // The second piece covers bytes 37 to 73 and so crosses the edge at 64. The last one is
    // shorter, since substr stops at the end of the data.
    for (size_t i = 0; i < data.size(); i += 37) h->update(std::string_view(data).substr(i, 37));
    // A copy goes its own way; the original is untouched by it.
    auto copy = h->copy();
    ASSERT_TRUE(copy);
    copy->update(tail);
    // The copy is finished first. If the two shared any state, the tail or the finishing step
    // would spoil the digest of the original, which is checked after it.
    EXPECT_EQ(copy->finish(), *withTail);
    EXPECT_EQ(h->finish(), *whole);
  }
}

TEST(CfbStream, InPlaceMatchesSeparateBuffers) {
  // 32 bytes select AES-256, as the key length is what decides the variant.
  Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
  using Dir = crypto::CfbStream::Direction;
  // The call takes no initial vector, so two streams opened with the same key must start alike;
  // the comparison below rests on that.
  auto apart = crypto::CfbStream::open(Dir::encrypt, key);
  auto inPlace = crypto::CfbStream::open(Dir::encrypt, key);
  ASSERT_TRUE(apart && inPlace);
  Bytes expected(plain.size());
  ASSERT_TRUE(apart->update(plain, expected));
  Bytes buf = plain;
  // A piece of 333 bytes is 20 AES blocks and 13 bytes, so the stream has to carry a partly used
  // block over to the next call. The pieces are 333, 333, 333 and 1.
  for (size_t i = 0; i < buf.size(); i += 333) {
    auto piece = std::span(buf).subspan(i, std::min<size_t>(333, buf.size() - i));
    ASSERT_TRUE(inPlace->update(piece, piece));
  }
  EXPECT_EQ(buf, expected);
  auto back = crypto::CfbStream::open(Dir::decrypt, key);
  ASSERT_TRUE(back);
  // Decrypting in place is the harder direction: CFB needs the ciphertext of one block to make the
  // key stream for the next, and writing the plaintext destroys it. The stream has to keep it
  // before it writes.
  ASSERT_TRUE(back->update(buf, buf));
  EXPECT_EQ(buf, plain);
}

TEST(CfbStream, DecryptsLongStreamsInAnyPieces) {
  // Long enough for several of the runs that decryption hands AES at once,
  // cut into pieces that start and end inside blocks and inside those runs.
  Bytes key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // 307205 bytes, five more than a whole number of 16-byte blocks, so the stream also ends inside
  // a block.
  Bytes plain(300 * 1024 + 5);
  // The product alone would repeat every 256 bytes; the shifted term changes the pattern each 512
  // bytes, so a run written to the wrong place is noticed.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  using Dir = crypto::CfbStream::Direction;
  auto enc = crypto::CfbStream::open(Dir::encrypt, key);
  ASSERT_TRUE(enc);
  Bytes sealed(plain.size());
  ASSERT_TRUE(enc->update(plain, sealed));
  // The first list decrypts in one call. In the second, 1 and 15 bring the position back to a
  // block edge and 17 leaves it one byte past the edge at 48. In the third, 65535 stops one byte
  // short of 64 KiB and 65537 makes up for it.
  for (std::vector<size_t> pieces : {std::vector<size_t>{plain.size()},
                                     {1, 15, 16, 17, 65536, 70001, 3, 100000},
                                     {65535, 65537, 131072}}) {
    auto dec = crypto::CfbStream::open(Dir::decrypt, key);
    ASSERT_TRUE(dec);
    Bytes buf = sealed;
    size_t at = 0;
    for (size_t i = 0; at < buf.size(); ++i) {
      // The list is repeated until the data is used up and the last piece is trimmed. The third
      // list reaches 262144 after one round, then 65535 is cut to the 45061 bytes that remain.
      size_t n = std::min(pieces[i % pieces.size()], buf.size() - at);
      auto piece = std::span(buf).subspan(at, n);
      ASSERT_TRUE(dec->update(piece, piece));
      at += n;
    }
    EXPECT_TRUE(buf == plain) << "pieces from " << pieces.front();
  }
}

TEST(EddsaVerify, Rfc8032FirstVector) {
  Bytes key = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes sig = fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // The first vector of the standard signs an empty message, hence the empty view in place of one.
  auto good = crypto::eddsaVerify(crypto::Curve::ed25519, key, {}, sig);
  EXPECT_TRUE(good) << good.error().message();
  // Changes the top byte of the little-endian number in the second half from 0x0b to 0x0a. It
  // stays below the group order, so the signature has to fail in the equation itself and not in a
  // range check.
  sig[63] ^= 0x01;
  EXPECT_FALSE(crypto::eddsaVerify(crypto::Curve::ed25519, key, {}, sig));
}

// Reduces results of different types to one string, so that a single table can hold them. A call
// that wrongly succeeds gives a text that matches none of the expected errors.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "(no error)" : r.error().message();
}

// An RSA modulus needs no factors to be refused or used for encryption here:
// 2048 bits, odd.
Bytes fakeModulus() {
  Bytes n(256, 0x5b);
  // The high bit of the first byte makes the number exactly 2048 bits long, and the last byte
  // makes it odd; both are needed for it to pass as a modulus.
  n[0] = 0xc3;
  n[255] = 0x01;
  return n;
}

TEST(CryptoErrors, EveryBackendSaysTheSame) {
  using crypto::Curve;
  const Bytes e = fromHex("010001");
  // The generator of P-256: a valid point, with which no (1, 1) signature verifies.
  const Bytes p256G = fromHex(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2"
      "964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51"
      "f5");
  Bytes offCurve = p256G;
  // Changes y by one while x stays, so the point no longer meets the curve equation although its
  // length and its 0x04 prefix are still right.
  offCurve.back() ^= 0x01;
  const Bytes digest(32, 0x11);
  const Bytes one = {1};
  // One byte less than the four given to update below, the smallest shortfall there is.
  Bytes outSmall(3);

  struct Case {
    const char* name;
    std::string error;
    const char* want;
  };
  // The calls run while the table is built, and the loop below just compares strings. Several
  // inputs sit beside a limit: HKDF gives at most 255 digests, so 8160 bytes for SHA-256, and 8161
  // are asked for; an Ed448 key has 57 bytes, not 56; an X25519 key has 32, not 31. A message of
  // 250 bytes is shorter than the 256-byte modulus but leaves too little room for the padding. The
  // all-zero X448 point has the right size and fails in the agreement itself.
  const Case cases[] = {
      {"AES key size",
       errorOf(crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, Bytes(20))),
       "an AES key of 20 bytes"},
      {"CFB output too short",
       [&] {
         // Opening is a step of its own here, so its error is passed on if it fails; the case then
         // shows that text and not a crash.
         auto s = crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, Bytes(16));
         return s ? errorOf(s->update(Bytes(4), outSmall)) : errorOf(s);
       }(),
       "AES-CFB output buffer too small"},
      {"KEK size", errorOf(crypto::aesKeyWrap(Bytes(15), Bytes(16))),
       "a key-encryption key of 15 bytes"},
      {"key data size", errorOf(crypto::aesKeyWrap(Bytes(16), Bytes(20))),
       "cannot key-wrap 20 bytes"},
      {"unknown hash", errorOf(crypto::Hasher::create(static_cast<HashAlgo>(99))),
       "hash algorithm 99 is not available"},
      {"HKDF too long", errorOf(crypto::hkdf(HashAlgo::sha256, Bytes(32), {}, 255 * 32 + 1)),
       "HKDF failed"},
      {"RSA zero modulus",
       errorOf(crypto::rsaVerify(Bytes{0, 0}, e, HashAlgo::sha256, digest, one)),
       "invalid RSA public key"},
      {"RSA signature longer than the modulus",
       errorOf(crypto::rsaVerify(fakeModulus(), e, HashAlgo::sha256, digest, Bytes(257, 1))),
       "the signature does not match"},
      {"RSA wrong signature",
       errorOf(crypto::rsaVerify(fakeModulus(), e, HashAlgo::sha3_256, digest, Bytes(256, 1))),
       "the signature does not match"},
      {"RSA message too long", errorOf(crypto::rsaEncrypt(fakeModulus(), e, Bytes(250, 7))),
       "RSA encryption failed"},
      {"RSA encrypts to the modulus length",
       [&] {
         // The one case that succeeds: it reports the length, because the padding is random and
         // the ciphertext differs from run to run. It has to fill the modulus length.
         auto c = crypto::rsaEncrypt(fakeModulus(), e, Bytes(35, 7));
         return c ? std::to_string(c->size()) : errorOf(c);
       }(),
       "256"},
      {"ECDSA on an Edwards curve",
       errorOf(crypto::ecdsaVerify(Curve::ed25519, p256G, digest, one, one)),
       "ECDSA is not defined on Ed25519"},
      {"ECDSA point off the curve",
       errorOf(crypto::ecdsaVerify(Curve::p256, offCurve, digest, one, one)),
       "invalid EC public key"},
      {"ECDSA wrong signature", errorOf(crypto::ecdsaVerify(Curve::p256, p256G, digest, one, one)),
       "the signature does not match"},
      {"EdDSA on a Weierstrass curve",
       errorOf(crypto::eddsaVerify(Curve::p256, Bytes(32), {}, Bytes(64))),
       "EdDSA is not defined on P-256"},
      {"EdDSA key size", errorOf(crypto::eddsaVerify(Curve::ed448, Bytes(56), {}, Bytes(114))),
       "invalid Ed448 key or signature size"},
      {"XDH public key size", errorOf(crypto::xdhAgree(crypto::XdhCurve::x25519, Bytes(31, 9))),
       "the public key has the wrong size"},
      {"XDH secret key size",
       errorOf(crypto::xdhAgree(crypto::XdhCurve::x448, Bytes(56, 9), Bytes(32, 1))),
       "the secret key has the wrong size"},
      {"XDH small-order point", errorOf(crypto::xdhAgree(crypto::XdhCurve::x448, Bytes(56, 0))),
       "key agreement with the recipient's public key failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
}

}  // namespace
}  // namespace mervanto::openpgp
