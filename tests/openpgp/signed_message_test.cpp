// Signed messages made by gpg and sq, read by verifySigned: the outcome, the
// content that reaches the sink and the stored file name.
#include <gtest/gtest.h>
#include <bzlib.h>
#include <zlib.h>

#include <array>
#include <random>

#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "openpgp/signed_message.h"
#include "support/gpg_home.h"
#include "support/scoped_env.h"
#include "support/sq_tool.h"

namespace mervanto::openpgp {
namespace {

using test::GpgHome;

// This throws instead of using ASSERT_* because those macros return without a value and so work
// only in void functions. GoogleTest reports the exception as a failure of the test.
Key readOne(const std::string& armored) {
  auto keys = readArmoredKeys(armored);
  if (!keys || keys->size() != 1) throw std::runtime_error("expected one key");
  return (*keys)[0];
}

std::string randomText(size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. The bytes take
  // arbitrary values, including NUL and line feeds, and hardly compress.
  std::mt19937 rng(11);
  std::string s(size, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// The content is kept beside the result even when verification fails, because the tests check how
// much had already been written by the time of a refusal.
struct Outcome {
  Result<std::string> name;
  std::string content;  // what reached the sink
};

// A default Time means the key was never retired, and UINT64_MAX sets no practical bound on the
// content, so most tests pass just the message and the key.
Outcome verify(std::string_view message, const Key& key, const Time& retired = {},
               uint64_t maxContent = UINT64_MAX) {
  MemorySource in(asBytes(message));
  BufferSink sink;
  auto name = verifySigned(in, key, retired, sink, maxContent);
  return {std::move(name), std::string(asText(sink.bytes))};
}

std::string errorOf(const Outcome& o) { return o.name ? "" : o.name.error().message(); }

// A signing identity in its own gpg home.
struct Signer {
  // Holding the home through a pointer lets a Signer be returned and moved without the GpgHome
  // itself moving.
  std::unique_ptr<GpgHome> home = std::make_unique<GpgHome>();
  std::string fingerprint;
  Key key;

  std::string sign(std::string_view content, const std::vector<std::string>& extra = {},
                   const std::string& name = "report.txt") const {
    // The "!" after the fingerprint makes gpg sign with exactly this key instead of choosing a
    // subkey. The extra options go in before --sign, as gpg expects options ahead of the command.
    std::vector<std::string> args = {"--local-user", fingerprint + "!", "--set-filename", name};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--sign");
    return home->mustRun(args, content);
  }
};

Signer newSigner(const std::string& userId) {
  Signer s;
  auto made = s.home->generate(userId, "ed25519");
  s.fingerprint = made.fingerprint;
  s.key = readOne(made.publicKey);
  return s;
}

// A key made, and used, at faked moments in the past (Unix seconds).
Signer pastSigner(const std::string& userId, int64_t created, const std::string& expire) {
  Signer s;
  // The "!" after the time freezes gpg's clock at that second. Without it the clock would start
  // there and run on, and signature times could drift past the boundaries the tests check.
  s.home->mustRun({"--faked-system-time", std::to_string(created) + "!", "--quick-gen-key", userId,
                   "ed25519", "sign,cert", expire});
  std::string listing = s.home->mustRun({"--with-colons", "--list-keys", userId});
  size_t fpr = listing.find("\nfpr:");
  // In gpg's colon listing the fingerprint is the tenth field. The line feed, "fpr" and nine
  // colons make 13 characters to skip, and 40 hex digits follow. The first such record belongs to
  // the main key.
  s.fingerprint = listing.substr(fpr + 13, 40);
  s.key = readOne(s.home->exportPublic(s.fingerprint));
  return s;
}

// This splits the outermost level only and doesn't open compressed packets. Tests that want the
// signature packets themselves therefore sign with "-z 0".
std::vector<Packet> packetsOf(std::string_view message) {
  std::vector<Packet> out;
  PacketReader reader(asBytes(message));
  while (!reader.atEnd()) {
    auto p = reader.next();
    if (!p) throw std::runtime_error(p.error().message());
    out.push_back(*p);
  }
  return out;
}

// Packets are passed by pointer so that a test can drop, reorder or repeat them cheaply. Each
// header is written anew from the tag and the body.
std::string joinPackets(const std::vector<const Packet*>& packets) {
  Bytes out;
  for (const Packet* p : packets) appendPacket(out, p->tag, p->body);
  return std::string(asText(out));
}

// A compressed data packet (ZIP or ZLIB) around `inner`.
Packet compressed(ByteView inner, bool zlibWrapper) {
  // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default
  // allocator.
  z_stream z{};
  // A window size of 15 adds the zlib header and checksum, while the negative value gives raw
  // deflate data. OpenPGP's ZLIB and ZIP algorithms differ in just this.
  deflateInit2(&z, 6, Z_DEFLATED, zlibWrapper ? 15 : -15, 8, Z_DEFAULT_STRATEGY);
  // The packet body starts with the algorithm number, 1 for ZIP and 2 for ZLIB, so the compressed
  // bytes begin at offset 1 in the lines below.
  Bytes body{uint8_t(zlibWrapper ? 2 : 1)};
  // With deflateBound's worst-case size as room for output, one deflate call with Z_FINISH can
  // complete the stream, and no loop is needed.
  body.resize(1 + deflateBound(&z, inner.size()));
  z.next_in = const_cast<uint8_t*>(inner.data());
  z.avail_in = uInt(inner.size());
  z.next_out = body.data() + 1;
  z.avail_out = uInt(body.size() - 1);
  deflate(&z, Z_FINISH);
  // The buffer is cut to the bytes really produced, plus the algorithm byte. The count has to be
  // read before deflateEnd releases the stream.
  body.resize(1 + z.total_out);
  deflateEnd(&z);
  return Packet{uint8_t(PacketTag::compressedData), true, body};
}

// A compressed data packet (BZip2) around `inner`.
Packet bzip2Compressed(ByteView inner) {
  Bytes body{3};
  // One percent plus 600 bytes over the input is the output room bzip2 asks for. The call then
  // overwrites `size` with the real length, which the second resize uses.
  unsigned size = unsigned(inner.size() + inner.size() / 100 + 600);
  body.resize(1 + size);
  BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(body.data() + 1), &size,
                           reinterpret_cast<char*>(const_cast<uint8_t*>(inner.data())),
                           unsigned(inner.size()), 9, 0, 0);
  body.resize(1 + size);
  return Packet{uint8_t(PacketTag::compressedData), true, body};
}

// A literal data packet holding `size` zero bytes, as binary data.
Packet zeros(size_t size) {
  // These first six bytes are the literal packet's own fields, so `size` counts content alone:
  // zeros(10) has a body of 16 bytes.
  Bytes body{'b', 0, 0, 0, 0, 0};
  body.resize(body.size() + size);
  return Packet{uint8_t(PacketTag::literalData), true, body};
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class VerifySigned : public ::testing::Test {
 protected:
  // Making keys with gpg is slow, so the two signers are made once and shared by the whole suite.
  // Tests must leave them unchanged; those that need both secret keys in one place, or a revoked
  // key, use a separate home.
  static void SetUpTestSuite() {
    alice = new Signer(newSigner("Alice <alice@example.org>"));
    bob = new Signer(newSigner("Bob <bob@example.org>"));
  }
  static void TearDownTestSuite() {
    delete alice;
    delete bob;
  }
  static Signer* alice;
  static Signer* bob;
};
Signer* VerifySigned::alice = nullptr;
Signer* VerifySigned::bob = nullptr;

TEST_F(VerifySigned, GpgMessagesInEveryCompressionGiveContentAndName) {
  // The 300,000 random bytes barely shrink and the 200,000 repeated letters shrink to almost
  // nothing, so each decompressor meets both extremes, in content too large to be handled as one
  // small piece.
  std::string content = randomText(300000) + std::string(200000, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"default (ZIP)", {}},
      {"uncompressed", {"-z", "0"}},
      {"ZLIB", {"--compress-algo", "zlib"}},
      {"BZip2", {"--compress-algo", "bzip2"}},
      {"SHA-256", {"--digest-algo", "SHA256"}},
      {"SHA-384", {"--digest-algo", "SHA384"}},
  };
  for (const auto& c : cases) {
    std::string message = alice->sign(content, c.args, "Quarterly report.pdf");
    auto got = verify(message, alice->key);
    ASSERT_TRUE(got.name) << c.name << ": " << errorOf(got);
    EXPECT_EQ(*got.name, "Quarterly report.pdf") << c.name;
    // EXPECT_TRUE on the comparison keeps a failure from printing two half-megabyte strings.
    EXPECT_TRUE(got.content == content) << c.name;
  }
  // An empty file.
  auto empty = verify(alice->sign("", {}, "empty"), alice->key);
  ASSERT_TRUE(empty.name) << errorOf(empty);
  EXPECT_EQ(*empty.name, "empty");
  EXPECT_EQ(empty.content, "");
}

TEST_F(VerifySigned, TextModeSignaturesHashCanonicalLineEnds) {
  // gpg stores text with CR LF line ends; the content is given as stored.
  auto got = verify(alice->sign("first line\nsecond line\r\nno end", {"--textmode", "-z", "0"}),
                    alice->key);
  ASSERT_TRUE(got.name) << errorOf(got);
  EXPECT_EQ(got.content, "first line\r\nsecond line\r\nno end");
}

TEST_F(VerifySigned, SqSignedMessageWithSigningSubkeyAndNoName) {
  test::GeneratedKey carol = test::sqGenerate("<carol@example.org>");
  // sq takes the signer's key from a file, so the secret key is written to a temporary folder.
  test::TempDir dir;
  test::writeFile(dir / "carol.pgp", carol.secretKey);
  std::string content = randomText(100000);
  auto signedBySq = test::runCommand(
      {"sq", "sign", "--binary", "--signer-key", (dir / "carol.pgp").string()}, content);
  ASSERT_EQ(signedBySq.status, 0) << signedBySq.err;

  auto got = verify(signedBySq.out, readOne(carol.publicKey));
  ASSERT_TRUE(got.name) << errorOf(got);
  // A message that stores no file name still verifies, and the empty name is a valid result rather
  // than an error.
  EXPECT_EQ(*got.name, "");
  EXPECT_TRUE(got.content == content);
  // The same message checked against an unrelated key shows that accepting a signing subkey is
  // tied to the key that was given.
  EXPECT_EQ(errorOf(verify(signedBySq.out, alice->key)),
            "the file is signed by a key other than the sender's");
}

TEST_F(VerifySigned, RefusalsInTheirOrder) {
  std::string content = "pay 100 to Bob\n";
  // Without compression the text "100" stands in the message as plain bytes, so one byte can be
  // changed while the packet structure stays intact.
  std::string plain = alice->sign(content, {"-z", "0"});

  // Flip one byte of the content inside an uncompressed message.
  std::string changed = plain;
  size_t at = changed.find("100");
  ASSERT_NE(at, std::string::npos);
  changed[at] = '9';

  // gpg's --store wraps the content in a literal data packet without any signature.
  std::string stored = alice->home->mustRun({"-z", "0", "--set-filename", "x", "--store"}, content);

  struct Case {
    const char* name;
    std::string message;
    std::string error;        // the whole message, or its start when prefix is set
    bool prefix;
    bool contentWritten;
  };
  // The last column records when each refusal happens. Another signer or a missing signature is
  // noticed before any content is passed on, whereas a weak hash or changed content is reported
  // after the content has reached the sink. Callers must therefore not use what the sink holds
  // until verifySigned has succeeded.
  const Case cases[] = {
      {"weak hash", alice->sign(content, {"--digest-algo", "SHA1"}),
       "the sender's signature uses a weak hash (SHA-1)", false, true},
      {"another signer", bob->sign(content), "the file is signed by a key other than the sender's",
       false, false},
      {"literal data only", stored, "the file is not signed, so there's no proof who sent it",
       false, false},
      {"changed content", changed, "the sender's signature is not valid: ", true, true},
      {"not OpenPGP", "hello, this is not a message",
       "could not read the decrypted file: ", true, false},
      {"empty", "", "could not read the decrypted file: the message holds no literal data", false,
       false},
  };
  for (const auto& c : cases) {
    auto got = verify(c.message, alice->key);
    ASSERT_FALSE(got.name) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(errorOf(got).starts_with(c.error)) << c.name << ": " << errorOf(got);
      // A prefix case must also say more than the prefix, since the text after the colon is the
      // underlying reason.
      EXPECT_GT(errorOf(got).size(), c.error.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(errorOf(got), c.error) << c.name;
    }
    EXPECT_EQ(got.content.empty(), !c.contentWritten) << c.name;
    // The changed message is left out here because its sink holds "pay 900", not the original
    // content.
    if (c.contentWritten && c.message != changed) {
      EXPECT_EQ(got.content, content) << c.name;
    }
  }
}

TEST_F(VerifySigned, TheTrailingSignatureMustBeThereAndMatchItsAnnouncement) {
  std::string content = "same content for both\n";
  // Both signers sign the same content, so swapping the trailing signatures changes who signed and
  // not what was signed.
  auto fromAlice = packetsOf(alice->sign(content, {"-z", "0"}));
  auto fromBob = packetsOf(bob->sign(content, {"-z", "0"}));
  ASSERT_EQ(fromAlice.size(), 3u);  // one-pass signature, literal data, signature
  ASSERT_EQ(fromBob.size(), 3u);
  const Packet& literalAgain = fromAlice[1];

  struct Case {
    const char* name;
    std::string message;
    std::string error;
  };
  // In each case the announcement names Alice's key, so reading starts and the content is passed
  // on; the fault shows up only after it. That is why the loop expects the full content along with
  // the error.
  const Case cases[] = {
      {"signature cut off", joinPackets({&fromAlice[0], &fromAlice[1]}),
       "the sender's signature is missing"},
      {"another key's signature after our announcement",
       joinPackets({&fromAlice[0], &fromAlice[1], &fromBob[2]}),
       "the sender's signature is not valid: the signature is not by the key its one-pass "
       "announcement names"},
      {"no signature after the content", joinPackets({&fromAlice[0], &fromAlice[1], &literalAgain}),
       "the sender's signature is not valid: the content is followed by a packet of type 11, not "
       "a signature"},
  };
  for (const auto& c : cases) {
    auto got = verify(c.message, alice->key);
    EXPECT_EQ(errorOf(got), c.error) << c.name;
    EXPECT_EQ(got.content, content) << c.name;
  }
}

TEST_F(VerifySigned, CompressionLayersNestAndMayEnclosePartOfTheMessage) {
  std::string content = "layered\n";
  std::string plain = alice->sign(content, {"-z", "0"});
  auto parts = packetsOf(plain);  // one-pass signature, literal data, signature
  ASSERT_EQ(parts.size(), 3u);

  // Layers alternate between ZLIB at even steps and ZIP at odd ones, starting from the innermost.
  // nest(3), for example, is ZLIB around ZIP around ZLIB around the signed message.
  auto nest = [&](int depth) {
    std::string message = plain;
    for (int i = 0; i < depth; ++i) {
      Packet p = compressed(asBytes(message), i % 2 == 0);
      message = joinPackets({&p});
    }
    return message;
  };
  // Here the announcement and the signature stay outside and just the literal data is compressed,
  // so the reader must enter a layer, leave it again and still find the signature.
  Packet literalOnly = compressed(asBytes(joinPackets({&parts[1]})), false);

  struct Case {
    const char* name;
    std::string message;
    std::string error;
  };
  // The pair of eight and nine layers pins the limit: eight are read and the ninth is refused.
  const Case cases[] = {
      {"eight layers", nest(8), ""},
      {"nine layers", nest(9),
       "could not read the decrypted file: compressed packets are nested too deeply"},
      {"only the literal data compressed", joinPackets({&parts[0], &literalOnly, &parts[2]}), ""},
  };
  for (const auto& c : cases) {
    auto got = verify(c.message, alice->key);
    EXPECT_EQ(errorOf(got), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got.content, content) << c.name;
      EXPECT_EQ(*got.name, "report.txt") << c.name;
    }
  }
}

TEST_F(VerifySigned, ContentAndExpansionPastTheBoundStopEarly) {
  constexpr uint64_t kLimit = 1 << 20;
  // The announcement of Alice's signature, then compressed zeros far past
  // the bound: what a bomb looks like before any signature is judged.
  auto parts = packetsOf(alice->sign("x", {"-z", "0"}));
  const Packet& announce = parts[0];
  // These 16 MiB are sixteen times the bound, yet as zeros they compress to a tiny message.
  Packet many = zeros(16 << 20);
  Packet bz = bzip2Compressed(asBytes(joinPackets({&many})));
  Packet zip = compressed(asBytes(joinPackets({&many})), false);
  Packet zipInZip = compressed(asBytes(joinPackets({&zip})), false);
  Packet zlib = compressed(asBytes(joinPackets({&many})), true);
  // Padding never reaches the sink, and this layer has just 10 bytes of real content. It is
  // refused only if the bytes coming out of decompression are bounded as well as the content.
  Packet padding{uint8_t(PacketTag::padding), true, Bytes(16 << 20)};
  Packet small = zeros(10);
  Packet paddedLayer = compressed(asBytes(joinPackets({&padding, &small})), false);

  struct Case {
    const char* name;
    std::string message;
  };
  const Case bombs[] = {
      {"BZip2", joinPackets({&announce, &bz})},
      {"ZIP in ZIP", joinPackets({&announce, &zipInZip})},
      {"ZLIB", joinPackets({&announce, &zlib})},
      {"padding inside a layer", joinPackets({&announce, &paddedLayer})},
      {"signed, uncompressed, one byte over", alice->sign(std::string(kLimit + 1, 'a'), {"-z", "0"})},
      {"signed, compressed", alice->sign(std::string(4 * kLimit, 'a'), {"--compress-algo", "bzip2"})},
  };
  for (const auto& c : bombs) {
    SCOPED_TRACE(c.name);
    auto got = verify(c.message, alice->key, {}, kLimit);
    ASSERT_FALSE(got.name);
    // The error is looked up by its kind instead of its wording, because the cases can hit the
    // limit at different places.
    EXPECT_NE(got.name.error().find(ErrorKind::tooLarge), nullptr) << errorOf(got);
    EXPECT_LE(got.content.size(), kLimit);
  }

  // Content of exactly the bound is whole and verified.
  std::string full(kLimit, 'a');
  // The compressed layer expands to slightly more than kLimit, since it holds packet headers
  // around the content. The limit on expansion has to leave room for that, or content of exactly
  // the allowed size would fail.
  auto atLimit = verify(alice->sign(full, {"--compress-algo", "bzip2"}), alice->key, {}, kLimit);
  EXPECT_EQ(errorOf(atLimit), "");
  EXPECT_EQ(atLimit.content, full);
}

TEST_F(VerifySigned, EitherOfTwoSignersIsFound) {
  std::string content = "signed twice\n";
  // gpg announces both, then signs in the reverse order.
  GpgHome home;
  home.importKey(alice->home->exportSecret(alice->fingerprint));
  home.importKey(bob->home->exportSecret(bob->fingerprint));
  std::string both = home.mustRun(
      {"--local-user", alice->fingerprint + "!", "--local-user", bob->fingerprint + "!", "--sign"},
      content);
  // Each signer is looked for in turn, so finding the right signature can't depend on it being the
  // first announced or the first to follow the content.
  for (const Signer* s : {alice, bob}) {
    auto got = verify(both, s->key);
    ASSERT_TRUE(got.name) << s->fingerprint << ": " << errorOf(got);
    EXPECT_EQ(got.content, content);
  }
}

TEST_F(VerifySigned, WhatFollowsTheSignatureIsReadToTheEndOrRefused) {
  // Two signers, uncompressed and compressed: whichever signer we look for,
  // the whole stream is read, so the writer on the other side is never left
  // blocked or cut off in one form and not the other.
  std::string content = "signed twice\n";
  GpgHome home;
  home.importKey(alice->home->exportSecret(alice->fingerprint));
  home.importKey(bob->home->exportSecret(bob->fingerprint));
  auto signBoth = [&](const std::string& level) {
    return home.mustRun({"-z", level, "--local-user", alice->fingerprint + "!", "--local-user",
                         bob->fingerprint + "!", "--sign"},
                        content);
  };
  for (std::string level : {"0", "6"}) {
    std::string both = signBoth(level);
    for (const Signer* s : {alice, bob}) {
      SCOPED_TRACE(level + " " + s->fingerprint);
      // verifySigned is called directly here because the source is needed afterwards, to see
      // whether anything is left in it.
      MemorySource in(asBytes(both));
      BufferSink sink;
      auto name = verifySigned(in, s->key, {}, sink, UINT64_MAX);
      ASSERT_TRUE(name) << name.error().message();
      std::array<uint8_t, 1> more;
      // A read of 0 bytes marks the end of the stream. value_or(1) turns a read error into a
      // failure too, so it can't pass for the end.
      EXPECT_EQ(in.read(more).value_or(1), 0u) << "the stream was not read to its end";
    }
  }

  // Packets beyond the announced signatures are refused by name.
  auto parts = packetsOf(signBoth("0"));  // 2 one-pass, literal data, 2 signatures
  ASSERT_EQ(parts.size(), 5u);
  // Padding carries no meaning in OpenPGP and is accepted after the signatures. A further
  // signature or literal data packet is refused, even when it is an exact copy of one already
  // read.
  Packet padding{uint8_t(PacketTag::padding), true, Bytes(32, 0)};
  struct Case {
    const char* name;
    std::string message;
    std::string error;
  } cases[] = {
      {"padding after the signatures",
       joinPackets({&parts[0], &parts[1], &parts[2], &parts[3], &parts[4], &padding}), ""},
      {"one signature too many",
       joinPackets({&parts[0], &parts[1], &parts[2], &parts[3], &parts[4], &parts[4]}),
       "could not read the decrypted file: the signed message goes on after its signatures (a "
       "packet of type 2)"},
      {"a second literal data packet",
       joinPackets({&parts[0], &parts[1], &parts[2], &parts[3], &parts[4], &parts[2]}),
       "could not read the decrypted file: the signed message goes on after its signatures (a "
       "packet of type 11)"},
  };
  for (const Case& c : cases) {
    auto got = verify(c.message, alice->key);
    EXPECT_EQ(errorOf(got), c.error) << c.name;
  }
}

TEST_F(VerifySigned, ExpiredAndRevokedKeysFailAsOfNow) {
  int64_t now = unixNow();
  // The key is made ten days ago and lives for two, and the signature is made on day one, while
  // the key was valid. It is still refused, because expiry is judged at the time of verification
  // and not of signing.
  int64_t tenDaysAgo = now - 10 * 86400;
  Signer expired = pastSigner("Old <old@example.org>", tenDaysAgo, "2d");
  std::string fromExpired = expired.home->mustRun(
      {"--faked-system-time", std::to_string(tenDaysAgo + 86400) + "!", "--local-user",
       expired.fingerprint + "!", "--sign"},
      "old news");
  EXPECT_EQ(errorOf(verify(fromExpired, expired.key)),
            "the sender's signature is not valid: the key has expired");

  Signer revoked = newSigner("Gone <gone@example.org>");
  std::string fromRevoked = revoked.sign("before the revocation");
  // The message verifies before the revocation, so the later failure can come from nothing but the
  // changed key.
  ASSERT_TRUE(verify(fromRevoked, revoked.key).name);
  // gpg keeps a revocation certificate for every new key, its armor line
  // guarded by a leading colon.
  std::string cert = test::readFile(revoked.home->path() / "openpgp-revocs.d" /
                                    (revoked.fingerprint + ".rev"));
  size_t begin = cert.find(":-----BEGIN");
  ASSERT_NE(begin, std::string::npos);
  // Starting one character after the match drops the guarding colon. Importing the certificate
  // into the signer's own home revokes the key there.
  revoked.home->importKey(cert.substr(begin + 1));
  // revoked.key still holds the copy read before the revocation, so the key has to be exported and
  // read again.
  Key nowRevoked = readOne(revoked.home->exportPublic(revoked.fingerprint));
  auto got = verify(fromRevoked, nowRevoked);
  EXPECT_EQ(errorOf(got), "the sender's signature is not valid: the key is revoked");
  EXPECT_EQ(got.content, "before the revocation");
}

TEST_F(VerifySigned, SignaturesAfterTheRetirementTimeAreRefused) {
  test::ScopedEnv utc("TZ", "UTC");
  // A key made on 1 March 2024, replaced at noon UTC on 10 March 2024.
  Signer s = pastSigner("Retired <retired@example.org>", 1709251200, "never");
  Time retired = Time::fromUnix(1710072000);
  // Signs at a frozen moment, so the signature's time is exact to the second, as the boundary
  // cases need.
  auto signAt = [&](int64_t t) {
    return s.home->mustRun({"--faked-system-time", std::to_string(t) + "!", "--local-user",
                            s.fingerprint + "!", "--set-filename", "f", "--sign"},
                           "content");
  };
  struct Case {
    int64_t signedAt;
    std::string error;
  };
  // The retirement moment itself still counts as valid; one second later is refused. The message
  // gives both dates by day, so they can be equal as they are here.
  const Case cases[] = {
      {1710068400, ""},  // 11:00
      {1710072000, ""},  // exactly at the retirement
      {1710072001,       // 12:00:01
       "the file was signed on Mar 10, 2024 with a key the sender had already replaced on "
       "Mar 10, 2024; don't trust it"},
  };
  for (const auto& c : cases) {
    std::string message = signAt(c.signedAt);
    EXPECT_EQ(errorOf(verify(message, s.key, retired)), c.error) << c.signedAt;
    // The same message without a retirement time passes, so the refusal rests on that argument
    // alone.
    EXPECT_EQ(errorOf(verify(message, s.key)), "") << "a current key has no retirement";
  }
  // The dates are shown in the local zone: 14 hours east, noon UTC is the
  // next day.
  test::ScopedEnv kiritimati("TZ", "Pacific/Kiritimati");
  // The signature is made at 22:00 UTC on 10 March, ten hours after the retirement. At 14 hours
  // east these are 12:00 and 02:00 on 11 March, so both dates in the message move to the next day.
  EXPECT_EQ(errorOf(verify(signAt(1710108000), s.key, retired)),
            "the file was signed on Mar 11, 2024 with a key the sender had already replaced on "
            "Mar 11, 2024; don't trust it");
}

}  // namespace
}  // namespace mervanto::openpgp
