// SealedReader on messages built here with a known session key: what it
// opens comes out whole whatever the read sizes, every kind of damage is an
// error before the end, and what it does not open is handed back byte for
// byte.
#include "openpgp/decrypt.h"

#include <gtest/gtest.h>

#include <optional>

#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {
namespace {

// The default for both sealing and unlocking, so a test that names no key gets a message this key
// opens.
const SessionKey kKey{SymAlgo::aes256, Bytes(32, 0x42)};
// The session key packets are opaque to the reader: any body will do.
const Bytes kSessionKeyPacketBody = {3, 1, 2, 3, 4, 5, 6, 7, 8, 18, 0xAA, 0xBB};

Bytes literal(std::string_view content) {
  // The header of a literal data packet: the format, the length of the name, the name itself and a
  // four-byte date of zero. The content follows directly, without a length of its own.
  Bytes body = {'b', 4, 'n', 'a', 'm', 'e', 0, 0, 0, 0};
  append(body, asBytes(content));
  Bytes packet;
  // Written in partial chunks of 1024 bytes, so longer content has length bytes in the middle,
  // which the reader must take out. The failure is thrown because the ASSERT macros cannot be used
  // in a function that returns a value.
  if (!appendPartialPacket(packet, uint8_t(PacketTag::literalData), body, 1024))
    throw std::runtime_error("literal packet");
  return packet;
}

struct SealOptions {
  SessionKey key = kKey;
  bool mdc = true;
  uint8_t version = 1;
  uint8_t tag = uint8_t(PacketTag::symEncryptedIntegrityProtectedData);
  bool sessionKeyPacket = true;
  // A ciphertext byte changed on the way, as a party probing the message would.
  std::optional<size_t> flip = std::nullopt;
};

// A message in encryptTo's shape around the given inner packets.
Bytes seal(ByteView inner, const SealOptions& o = {}) {
  Bytes plain(18);
  for (size_t i = 0; i < 16; ++i) plain[i] = uint8_t(i * 37 + 5);
  plain[16] = plain[14];
  plain[17] = plain[15];
  append(plain, inner);
  if (o.mdc) {
    append(plain, Bytes{0xD3, 0x14});
    append(plain, *crypto::digest(HashAlgo::sha1, plain));
  }
  auto cfb = crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, o.key.key);
  Bytes body{o.version};
  Bytes encrypted(plain.size());
  if (!cfb || !cfb->update(plain, encrypted)) throw std::runtime_error("encrypt");
  if (o.flip) encrypted[*o.flip] ^= 0x01;
  append(body, encrypted);
  Bytes message;
  if (o.sessionKeyPacket)
    appendPacket(message, PacketTag::publicKeyEncryptedSessionKey, kSessionKeyPacketBody);
  if (!appendPartialPacket(message, o.tag, body, 512)) throw std::runtime_error("packet");
  return message;
}

// Hands out its bytes a few at a time, in ever-changing amounts.
class Dribble final : public ByteSource {
 public:
  explicit Dribble(ByteView data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // The amounts begin 1, 1920, 839: the call number times 7919, modulo 3000, plus one. The one
    // added keeps the amount above zero, so a full-sized read returns zero just when the data is
    // used up, which is what marks the end.
    size_t n = std::min({buf.size(), data_.size(), size_t(1 + (calls_++ * 7919) % 3000)});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  // A view, not a copy: the message has to outlive the reads.
  ByteView data_;
  size_t calls_ = 0;
};

Result<std::string> readAll(ByteSource& in) {
  std::string out;
  uint8_t buf[5000];
  for (;;) {
    auto n = in.read(buf);
    // Text that was read before an error is dropped, so a caller gets the whole content or the
    // error.
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(asText(ByteView(buf, *n)));
  }
}

TEST(SealedReader, OpensItsShapeWhateverTheReadSizes) {
  for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(70000), size_t(300000)}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The shifted part changes every 256 bytes, so content moved by a whole page of the pattern is
    // noticed.
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 251 + (i >> 8));
    Bytes message = seal(literal(content));
    Dribble in(message);
    auto reader = SealedReader::start(in);
    // Tells from the head alone whether the message has the known shape; no key has been given
    // yet.
    ASSERT_TRUE(reader && (*reader)->opens());

    // The request: the session key packet as it was, then the encrypted
    // packet cut after its version and prefix.
    PacketReader request((*reader)->keyRequest());
    auto first = request.next();
    auto second = request.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, kSessionKeyPacketBody);
    EXPECT_EQ(second->tag, uint8_t(PacketTag::symEncryptedIntegrityProtectedData));
    // One byte of version and the 18 bytes of encrypted prefix. That is enough to test a key,
    // while none of the content is in the request.
    ASSERT_EQ(second->body.size(), 19u);
    EXPECT_EQ(second->body[0], 1);
    EXPECT_TRUE(request.atEnd());

    // The result has three outcomes: true when the content can be read, false when the message is
    // to be handed back, and an error when the key is wrong.
    auto unlocked = (*reader)->unlock(kKey);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    EXPECT_TRUE(*unlocked);
    // Once the message is unlocked nothing is to be handed back, so the bytes kept for that are
    // gone.
    EXPECT_TRUE((*reader)->consumed().empty());
    auto got = readAll(**reader);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == content) << got->size() << " bytes";
  }
}

TEST(SealedReader, DamageIsAnErrorBeforeTheEnd) {
  std::string content(5000, 'x');
  Bytes good = seal(literal(content));
  auto flipped = [&](size_t fromEnd) {
    Bytes b = good;
    b[b.size() - fromEnd] ^= 0x01;
    return b;
  };
  Bytes twoFiles = literal("one");
  append(twoFiles, literal("two"));
  Bytes trailing = good;
  append(trailing, literal("more"));
  struct Case {
    const char* name;
    Bytes message;
    const char* error;  // a part of the error
  } cases[] = {
      {"a byte of the data changed", flipped(2500), "modification detection code does not match"},
      // The quick check fails too; the code still has the last word, so
      // whether the check held is never told apart.
      {"a quick-check byte changed", seal(literal(content), {.flip = 16}),
       "modification detection code does not match"},
      {"the code itself changed", flipped(1), "modification detection code does not match"},
      {"no code", seal(literal(content), {.mdc = false}), "ends without its modification"},
      {"cut off", Bytes(good.begin(), good.end() - 30), "cut off"},
      {"a packet after the encrypted one", trailing, "goes on after its encrypted data"},
      {"two files inside", seal(twoFiles), "more than one file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dribble in(c.message);
    auto reader = SealedReader::start(in);
    ASSERT_TRUE(reader && (*reader)->opens());
    auto unlocked = (*reader)->unlock(kKey);
    ASSERT_TRUE(unlocked && *unlocked);
    auto got = readAll(**reader);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    // The error stays.
    uint8_t byte;
    EXPECT_FALSE((*reader)->read(std::span(&byte, 1)));
  }

  Dribble in(good);
  auto reader = SealedReader::start(in);
  ASSERT_TRUE(reader && (*reader)->opens());
  // A wrong key opens nothing here (the message is then for a full
  // implementation to judge).
  auto wrong = (*reader)->unlock({SymAlgo::aes256, Bytes(32, 0x43)});
  EXPECT_TRUE(!wrong || !*wrong);
}

TEST(SealedReader, OtherShapesGetEveryByteBack) {
  // The compressed packet sits inside the encryption, so the head looks right and the decision can
  // fall just after the key is known.
  Bytes compressed;
  appendPacket(compressed, PacketTag::compressedData, Bytes{0, 'x'});
  Bytes passphraseFirst;
  appendPacket(passphraseFirst, PacketTag::symmetricKeyEncryptedSessionKey, Bytes{4, 9, 0, 8});
  append(passphraseFirst, seal(literal("x")));
  struct Case {
    const char* name;
    Bytes message;
    bool opens;  // whether the head is read as ours (unlock then says no)
    SessionKey key = kKey;
  } cases[] = {
      {"not OpenPGP", Bytes{'n', 'o', 't', ' ', 'a', 't', ' ', 'a', 'l', 'l'}, false},
      {"empty", Bytes{}, false},
      {"no session key packet", seal(literal("x"), {.sessionKeyPacket = false}), false},
      {"a passphrase packet first", passphraseFirst, false},
      {"version 2 encrypted packet", seal(literal("x"), {.version = 2}), false},
      {"AEAD encrypted packet", seal(literal("x"), {.tag = uint8_t(PacketTag::aeadEncryptedData)}),
       false},
      {"compression inside", seal(compressed), true},
      {"a cipher other than AES",
       seal(literal("x"), {.key = {SymAlgo(13), Bytes(32, 0x42)}}), true,
       {SymAlgo(13), Bytes(32, 0x42)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by the reader and the loop's own reading below: the reader leaves it at the place
    // where it stopped.
    MemorySource in(c.message);
    auto reader = SealedReader::start(in);
    ASSERT_TRUE(reader);
    ASSERT_EQ((*reader)->opens(), c.opens);
    if (c.opens) {
      auto unlocked = (*reader)->unlock(c.key);
      ASSERT_TRUE(unlocked) << unlocked.error().message();
      EXPECT_FALSE(*unlocked);
      // After a declined unlock reading is an error even for an empty buffer, so zero bytes cannot
      // be mistaken for an empty message.
      EXPECT_FALSE((*reader)->read(std::span<uint8_t>()));
    }
    // Reads the rest from the source itself, going round the reader. The reader stays alive, as it
    // still holds the bytes it took.
    auto rest = readAll(in);
    ASSERT_TRUE(rest);
    // What the reader took comes first and what it left comes after; joined, they must equal the
    // message without a gap or a byte twice.
    Bytes whole((*reader)->consumed().begin(), (*reader)->consumed().end());
    append(whole, asBytes(*rest));
    EXPECT_EQ(whole, c.message);
  }
}

}  // namespace
}  // namespace mervanto::openpgp
