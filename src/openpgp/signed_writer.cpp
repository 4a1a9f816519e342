/*
 * Streams a signed message to a sink without holding the content: start writes the announcement
 * and the literal data head, write passes the content on, and finish adds the signature made
 * elsewhere. They must be called in that order, with finish once at the end. The size given to
 * start decides the head before any content comes, so written_ is counted against size_ and finish
 * refuses a difference. The signature is then compared with what start announced.
 */
#include "openpgp/signed_writer.h"

#include <algorithm>
#include <optional>
#include <string>

#include "openpgp/signature.h"

namespace mervanto::openpgp {
namespace {

constexpr size_t kMaxName = 255;

std::string hashText(uint8_t id) {
  auto algo = hashAlgoFromId(id);
  return algo ? std::string(hashName(*algo)) : fmt::format("hash {}", id);
}

// What in the signature differs from the announcement, or nothing.
std::string mismatch(const Signature& sig, const PublicKey& signer, HashAlgo hash) {
  if (sig.version != 4) return fmt::format("it is a version {} signature", sig.version);
  if (sig.type != uint8_t(SigType::binary))
    return fmt::format("it is a signature of type {:#04x}, not of binary data", sig.type);
  if (sig.hashId != uint8_t(hash))
    return fmt::format("it uses {}, not {}", hashText(sig.hashId), hashName(hash));
  if (sig.pubAlgo != uint8_t(signer.algorithm))
    return fmt::format("it uses public-key algorithm {}, not {}", sig.pubAlgo,
                       uint8_t(signer.algorithm));
  return {};
}

}  // namespace

std::string_view literalName(std::string_view name) {
  if (name.size() <= kMaxName) return name;
  // A name of 256 bytes whose last character takes bytes 254 and 255 has a continuation byte at
  // index 255, so end moves to 254 and the whole character goes. When name[255] starts a
  // character, 255 bytes stay.
  size_t end = kMaxName;
  // Back over continuation bytes to the start of the character cut in two.
  while (end > 0 && (uint8_t(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

SignedWriter::SignedWriter(ByteSink& out, const PublicKey& signer, HashAlgo hash, uint64_t size)
    : out_(out), signer_(signer), hash_(hash), size_(size) {}

Result<std::unique_ptr<SignedWriter>> SignedWriter::start(ByteSink& out, const PublicKey& signer,
                                                          HashAlgo hash, std::string_view name,
                                                          uint64_t size, uint32_t date,
                                                          uint64_t longestFixed) {
  if (signer.version != 4 || signer.keyId.size() != 8)
    return fail("cannot announce a signature by a version {} key", signer.version);
  std::unique_ptr<SignedWriter> w(new SignedWriter(out, signer, hash, size));

  // Version 3, binary, the hash, the algorithm, the key ID, and "last": no
  // other announcement is nested inside this one.
  Bytes onePass{3, uint8_t(SigType::binary), uint8_t(hash), uint8_t(signer.algorithm)};
  append(onePass, signer.keyId);
  onePass.push_back(1);
  Bytes head;
  appendPacket(head, PacketTag::onePassSignature, onePass);

  name = literalName(name);
  Bytes fields{'b', uint8_t(name.size())};
  append(fields, asBytes(name));
  appendU32(fields, date);
  // The body counts its own fields too: with the name a.txt and 1000 bytes of content, 1 + 1 + 5 +
  // 4 + 1000 = 1011.
  uint64_t length = fields.size() + size;
  if (length <= std::min<uint64_t>(longestFixed, UINT32_MAX)) {
    appendPacketHeader(head, uint8_t(PacketTag::literalData), length);
    append(head, fields);
    if (auto r = out.write(head); !r) return fail(r.error());
  } else {
    // The announcement is a packet of its own and goes straight to out; the fields belong to the
    // literal body, so they take the chunk writer, as the content will.
    if (auto r = out.write(head); !r) return fail(r.error());
    w->chunked_ = std::make_unique<PartialBodyWriter>(out, uint8_t(PacketTag::literalData));
    if (auto r = w->chunked_->write(fields); !r) return fail(r.error());
  }
  return w;
}

Result<> SignedWriter::write(ByteView content) {
  // Since written_ never exceeds size_, the subtraction cannot wrap. A piece that is too long is
  // refused whole, before any of it is written.
  if (content.size() > size_ - written_)
    return fail("the content is longer than the {} bytes announced", size_);
  written_ += content.size();
  return chunked_ ? chunked_->write(content) : out_.write(content);
}

Result<> SignedWriter::finish(ByteView detached) {
  if (written_ != size_)
    return fail("the content ended after {} of the {} bytes announced", written_, size_);
  // The last chunk has to be closed before the signature, which goes to out_ directly as the next
  // packet.
  if (chunked_) {
    if (auto r = chunked_->finish(); !r) return r;
  }
  // gpg signs with every key the user's configuration adds as well; only
  // the announced key's signature goes into the message.
  PacketReader packets(detached);
  std::optional<Bytes> otherIssuer;
  while (!packets.atEnd()) {
    auto packet = packets.next();
    if (!packet) return fail("could not read gpg's signature: {}", packet.error());
    if (packet->tag != uint8_t(PacketTag::signature))
      return fail("gpg's signature holds a packet of type {}", packet->tag);
    auto sig = parseSignature(packet->body);
    if (!sig) return fail("could not read gpg's signature: {}", sig.error());
    if (!sig->issuedBy(signer_)) {
      if (!otherIssuer) otherIssuer = sig->issuer();
      continue;
    }
    // The first signature by the announced key decides: a mismatch fails at once, and packets
    // after a match are not read.
    if (std::string why = mismatch(*sig, signer_, hash_); !why.empty())
      return fail("gpg's signature is not the one announced: {}", why);
    Bytes out;
    appendPacket(out, PacketTag::signature, packet->body);
    return out_.write(out);
  }
  if (otherIssuer)
    return fail("gpg signed with key {}, not with the announced {}", toHex(*otherIssuer),
                toHex(signer_.keyId));
  return fail("gpg gave no signature");
}

}  // namespace mervanto::openpgp
