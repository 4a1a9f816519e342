// A signed message is walked packet by packet from the stream: compressed
// packets open a new layer that is read until it ends (then the outer layer
// goes on), one-pass signature packets announce signers and their hashes,
// and the literal data packet is hashed and copied in one pass. The
// signatures follow the literal data in the reverse order of their
// announcements; only the one that belongs to the announcement naming our
// key is checked. Every buffer is fixed in size, and the caller's bound on
// the content also bounds what each compression layer may expand to, so a
// decompression bomb ends as soon as it passes that bound.
#include "openpgp/signed_message.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/side_stage.h"
#include "core/time.h"
#include "openpgp/compression.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/packet.h"
#include "openpgp/policy.h"
#include "openpgp/signature.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

namespace {

constexpr size_t kMaxCompressionDepth = 8;
constexpr size_t kMaxOnePassSignatures = 16;
constexpr size_t kMaxSmallPacket = 1024;          // one-pass signatures
constexpr size_t kMaxSignaturePacket = 1 << 18;  // subpackets may be large, not unbounded
constexpr size_t kCopyChunk = 64 * 1024;
// What a layer may hold beyond the content: the announcements, the literal
// header and the signatures after it, each bounded above.
constexpr uint64_t kLayerSlack =
    kMaxOnePassSignatures * (kMaxSmallPacket + kMaxSignaturePacket) + 64 * 1024;

Error tooLarge(uint64_t limit) {
  return Error(fmt::format("the signed content is larger than {} bytes", limit),
               ErrorKind::tooLarge);
}

// The inflated bytes of one compression layer, refused past a bound.
class BoundedSource final : public ByteSource {
 public:
  BoundedSource(std::unique_ptr<ByteSource> in, uint64_t limit, uint64_t contentLimit)
      : in_(std::move(in)), limit_(limit), contentLimit_(contentLimit) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = in_->read(buf);
    if (!n) return n;
    total_ += *n;
    if (total_ > limit_) return fail(tooLarge(contentLimit_));
    return n;
  }

 private:
  std::unique_ptr<ByteSource> in_;
  uint64_t limit_;
  uint64_t contentLimit_;
  uint64_t total_ = 0;
};

// The packet stream, descending into compressed packets.
class PacketLayers {
 public:
  PacketLayers(ByteSource& in, uint64_t maxContent)
      : base_(in),
        maxContent_(maxContent),
        layerLimit_(maxContent > UINT64_MAX - kLayerSlack ? UINT64_MAX : maxContent + kLayerSlack) {}

  // The next packet's header; nothing when every layer has ended.
  Result<std::optional<PacketHeader>> next() {
    for (;;) {
      auto h = readPacketHeader(current());
      if (!h) return fail(h.error());
      if (*h || layers_.empty()) return h;
      // This compressed packet is done; whatever of its body the inflater
      // left is dropped before the outer layer goes on.
      if (auto r = layers_.back().body->skipRest(); !r) return fail(r.error());
      layers_.pop_back();
    }
  }

  ByteSource& current() { return layers_.empty() ? base_ : *layers_.back().inflated; }

  Result<> enterCompressed(const PacketHeader& h) {
    if (layers_.size() >= kMaxCompressionDepth)
      return fail("compressed packets are nested too deeply");
    Layer layer;
    layer.body = std::make_unique<PacketBodySource>(current(), h);
    uint8_t algo = 0;
    if (auto r = readFull(*layer.body, std::span(&algo, 1)); !r) return fail(r.error());
    auto inflated = decompressingSource(algo, *layer.body);
    if (!inflated) return fail(inflated.error());
    layer.inflated =
        std::make_unique<BoundedSource>(std::move(*inflated), layerLimit_, maxContent_);
    layers_.push_back(std::move(layer));
    return {};
  }

  // The whole body of a packet that must be small.
  Result<Bytes> readBody(const PacketHeader& h, size_t limit) {
    PacketBodySource body(current(), h);
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      auto n = body.read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) return out;
      if (out.size() + *n > limit) return fail("OpenPGP packet of type {} is too long", h.tag);
      out.insert(out.end(), buf, buf + *n);
    }
  }

  Result<> skip(const PacketHeader& h) {
    PacketBodySource body(current(), h);
    return body.skipRest();
  }

 private:
  struct Layer {
    std::unique_ptr<PacketBodySource> body;
    std::unique_ptr<ByteSource> inflated;
  };
  ByteSource& base_;
  uint64_t maxContent_;
  uint64_t layerLimit_;
  std::vector<Layer> layers_;
};

struct OnePass {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t hashId = 0;
  uint8_t pubAlgo = 0;
  Bytes keyId;        // version 3
  Bytes salt;         // version 6
  Bytes fingerprint;  // version 6
};

Result<OnePass> parseOnePass(ByteView body) {
  BodyReader r(body);
  OnePass p;
  auto version = r.u8();
  if (!version) return fail(version.error());
  p.version = *version;
  if (p.version != 3 && p.version != 6)
    return fail("unsupported one-pass signature version {}", p.version);
  auto type = r.u8();
  auto hash = type ? r.u8() : Result<uint8_t>(Unexpected(type.error()));
  auto algo = hash ? r.u8() : Result<uint8_t>(Unexpected(hash.error()));
  if (!algo) return fail(algo.error());
  p.type = *type;
  p.hashId = *hash;
  p.pubAlgo = *algo;
  if (p.version == 3) {
    auto id = r.bytes(8);
    if (!id) return fail(id.error());
    p.keyId = toBytes(*id);
  } else {
    auto saltLen = r.u8();
    auto salt = saltLen ? r.bytes(*saltLen) : Result<ByteView>(Unexpected(saltLen.error()));
    auto fpr = salt ? r.bytes(32) : Result<ByteView>(Unexpected(salt.error()));
    if (!fpr) return fail(fpr.error());
    p.salt = toBytes(*salt);
    p.fingerprint = toBytes(*fpr);
  }
  if (auto nested = r.u8(); !nested) return fail(nested.error());
  if (!r.empty()) return fail("one-pass signature packet has trailing data");
  return p;
}

// The key in `key` that the announcement names and that may sign, or null.
const PublicKey* announcedSigner(const Key& key, const OnePass& p) {
  Signature probe;
  if (p.version == 3) probe.issuerKeyId = p.keyId;
  else probe.issuerFingerprint = p.fingerprint;
  return findSigner(key, probe);
}

// The signature must be the one the announcement promised.
Result<> matchesAnnouncement(const Signature& sig, const OnePass& p) {
  bool versionFits = p.version == 6 ? sig.version == 6 : (sig.version == 3 || sig.version == 4);
  if (!versionFits || sig.type != p.type || sig.hashId != p.hashId || sig.pubAlgo != p.pubAlgo ||
      (p.version == 6 && sig.salt != p.salt))
    return fail("the signature differs from its one-pass announcement");
  return {};
}

std::string shortDate(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = t.local().civil();
  return fmt::format("{} {}, {:04}", kMonths[c.month - 1], c.day, c.year);
}

Error unreadable(const Error& cause) { return errorf("could not read the decrypted file: {}", cause); }
Error invalid(const Error& cause) { return errorf("the sender's signature is not valid: {}", cause); }

struct LiteralHeader {
  std::string fileName;
};

Result<LiteralHeader> readLiteralHeader(ByteSource& body) {
  uint8_t head[2];
  if (auto r = readFull(body, head); !r) return fail(r.error());
  LiteralHeader out;
  out.fileName.resize(head[1]);
  auto name = std::span(reinterpret_cast<uint8_t*>(out.fileName.data()), out.fileName.size());
  uint8_t date[4];
  if (auto r = readFull(body, name); !r) return fail(r.error());
  if (auto r = readFull(body, date); !r) return fail(r.error());
  return out;
}

// After the sender's signature: up to `signatures` more signature packets
// (those of the signers announced before ours) and a few padding packets,
// then the end of every layer.
Result<> readTrailer(PacketLayers& packets, size_t signatures) {
  size_t padding = 0;
  for (;;) {
    auto h = packets.next();
    if (!h) return fail(unreadable(h.error()));
    if (!*h) return {};
    auto tag = static_cast<PacketTag>((*h)->tag);
    if (tag == PacketTag::signature && signatures > 0) {
      --signatures;
      if (auto body = packets.readBody(**h, kMaxSignaturePacket); !body)
        return fail(unreadable(body.error()));
    } else if (tag == PacketTag::padding && padding++ < kMaxOnePassSignatures) {
      if (auto r = packets.skip(**h); !r) return fail(unreadable(r.error()));
    } else {
      return fail(unreadable(
          errorf("the signed message goes on after its signatures (a packet of type {})",
                 (*h)->tag)));
    }
  }
}

}  // namespace

Result<std::string> verifySigned(ByteSource& in, const Key& signer, const Time& retired,
                                 ByteSink& content, uint64_t maxContent) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  PacketLayers packets(in, maxContent);

  // 1. Up to the literal data: compression layers and signer announcements.
  std::vector<OnePass> announced;
  std::optional<PacketHeader> literal;
  while (!literal) {
    auto h = packets.next();
    if (!h) return fail(unreadable(h.error()));
    if (!*h) return fail(unreadable(Error("the message holds no literal data")));
    switch (static_cast<PacketTag>((*h)->tag)) {
      case PacketTag::compressedData:
        if (auto r = packets.enterCompressed(**h); !r) return fail(unreadable(r.error()));
        break;
      case PacketTag::onePassSignature: {
        auto body = packets.readBody(**h, kMaxSmallPacket);
        if (!body) return fail(unreadable(body.error()));
        auto p = parseOnePass(*body);
        if (!p) return fail(unreadable(p.error()));
        if (announced.size() == kMaxOnePassSignatures)
          return fail(unreadable(Error("too many one-pass signatures")));
        announced.push_back(std::move(*p));
        break;
      }
      case PacketTag::literalData:
        literal = **h;
        break;
      case PacketTag::marker:
      case PacketTag::padding:
        if (auto r = packets.skip(**h); !r) return fail(unreadable(r.error()));
        break;
      case PacketTag::signature:
        return fail(unreadable(Error("signatures before the signed data are not supported")));
      default:
        return fail(unreadable(errorf("unexpected OpenPGP packet of type {}", (*h)->tag)));
    }
  }

  // 2. and 3. Signed at all, and announcing our key.
  if (announced.empty()) return fail("the file is not signed, so there's no proof who sent it");
  size_t chosen = announced.size();
  const PublicKey* signingKey = nullptr;
  for (size_t i = 0; i < announced.size() && !signingKey; ++i) {
    signingKey = announcedSigner(signer, announced[i]);
    if (signingKey) chosen = i;
  }
  if (!signingKey) return fail("the file is signed by a key other than the sender's");
  const OnePass& pass = announced[chosen];

  auto hashAlgo = hashAlgoFromId(pass.hashId);
  if (!hashAlgo) return fail(unreadable(errorf("unsupported hash algorithm {}", pass.hashId)));
  auto hash = crypto::Hasher::create(*hashAlgo);
  if (!hash) return fail(unreadable(hash.error()));
  if (pass.version == 6) hash->update(pass.salt);
  std::optional<TextCanonicalizer> text;
  if (pass.type == uint8_t(SigType::text)) text.emplace(*hash);

  // 4. The content, hashed and copied as it comes. The hash, the costliest
  // step of the whole road, runs on a thread of its own beside the reading.
  PacketBodySource body(packets.current(), *literal);
  auto header = readLiteralHeader(body);
  if (!header) return fail(unreadable(header.error()));
  SideStage hashing([&](ByteView chunk) {
    if (text) text->update(chunk);
    else hash->update(chunk);
    return Result<>{};
  });
  ReadBuffer buf(kCopyChunk);
  uint64_t copied = 0;
  for (;;) {
    auto n = body.read(buf.space());
    if (!n) return fail(unreadable(n.error()));
    if (*n == 0) break;
    copied += *n;
    if (copied > maxContent) return fail(unreadable(tooLarge(maxContent)));
    ByteView chunk = ByteView(buf.space()).first(*n);
    (void)hashing.put(chunk);  // hashing cannot fail
    if (auto r = content.write(chunk); !r) return fail(unreadable(r.error()));
    buf.filled(*n);
  }
  (void)hashing.drain();

  // 5. and 6. The signatures follow in reverse order of their announcements.
  size_t wanted = announced.size() - 1 - chosen;
  std::optional<Signature> sig;
  for (size_t i = 0; i <= wanted; ++i) {
    auto h = packets.next();
    if (!h) return fail(invalid(h.error()));
    if (!*h) {
      if (i == 0) return fail("the sender's signature is missing");
      return fail(invalid(Error("no signature by the announced key follows the content")));
    }
    if ((*h)->tag != uint8_t(PacketTag::signature))
      return fail(invalid(errorf("the content is followed by a packet of type {}, not a signature",
                                 (*h)->tag)));
    auto sigBody = packets.readBody(**h, kMaxSignaturePacket);
    if (!sigBody) return fail(invalid(sigBody.error()));
    if (i < wanted) continue;
    auto parsed = parseSignature(*sigBody);
    if (!parsed) return fail(invalid(parsed.error()));
    sig = std::move(*parsed);
  }
  if (auto r = matchesAnnouncement(*sig, pass); !r) return fail(invalid(r.error()));
  if (findSigner(signer, *sig) != signingKey)
    return fail(invalid(Error("the signature is not by the key its one-pass announcement names")));
  if (auto r = checkSignerAt(signer, *signingKey, *sig, now); !r) {
    if (const Error* ahead = r.error().find(ErrorKind::clockAhead)) {
      return fail("the sender's signature is dated {} in the future: their computer's clock is "
                  "wrong; ask them to set it right and send the file again",
                  roughDuration(ahead->status()));
    }
    return fail(invalid(r.error()));
  }
  if (auto r = finishSignature(*signingKey, *sig, std::move(*hash)); !r)
    return fail(invalid(r.error()));

  // 7. A strong hash.
  if (!strongHash(*hashAlgo))
    return fail("the sender's signature uses a weak hash ({})", hashName(*hashAlgo));

  // 8. Not made after the key was replaced.
  if (!retired.isZero() && int64_t(sig->created) > retired.unixSeconds()) {
    return fail("the file was signed on {} with a key the sender had already replaced on {}; "
                "don't trust it",
                shortDate(Time::fromUnix(sig->created)), shortDate(retired));
  }

  // 9. The rest of the message, read to its end within the same bounds: the
  // other signers' signatures and padding may follow, nothing else. Left
  // unread, the rest would stop the writer on the other side (gpg fails on
  // the closed pipe) where a compressed message, read whole by the
  // inflater, goes through: both forms must come out the same.
  if (auto r = readTrailer(packets, announced.size() - 1 - wanted); !r) return fail(r.error());

  // 10. The stored name.
  return header->fileName;
}

}  // namespace mervanto::openpgp
