#include "openpgp/detached.h"

#include "core/quote.h"
#include "openpgp/armor.h"
#include "openpgp/packet.h"
#include "openpgp/policy.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

namespace {

// The first signature in the block that the key may have made. Packets are
// taken in order: anything but a signature, or a signature that names no
// issuer, ends the search with an error; signatures by other keys are passed
// over.
Result<std::pair<Signature, const PublicKey*>> findKeySignature(const Key& key, ByteView packets) {
  PacketReader reader(packets);
  while (!reader.atEnd()) {
    auto packet = reader.next();
    if (!packet) return fail(packet.error());
    if (packet->tag != uint8_t(PacketTag::signature))
      return fail("expected a signature packet, got packet type {}", packet->tag);
    auto sig = parseSignature(packet->body);
    if (!sig) return fail(sig.error());
    if (sig->issuer().empty()) return fail("the signature names no issuer key");
    if (const PublicKey* signer = findSigner(key, *sig)) return std::pair{std::move(*sig), signer};
  }
  return fail("the signature was not made by this key");
}

}  // namespace

Result<> checkDetached(const Key& key, std::string_view signedText, std::string_view armoredSig) {
  return checkDetachedAt(key, signedText, armoredSig, Time::now());
}

Result<> checkDetachedAt(const Key& key, std::string_view signedText, std::string_view armoredSig,
                         Time now) {
  auto block = decodeArmor(armoredSig);
  if (!block) return fail(block.error());
  if (block->type != kArmorSignature) return fail("expected a signature, got {}", quote(block->type));

  auto found = findKeySignature(key, block->data);
  if (!found) return fail(found.error());
  const auto& [sig, signer] = *found;
  // Only document signatures speak for a text; a key certification that
  // happens to verify over the same bytes must not.
  if (sig.type != uint8_t(SigType::binary) && sig.type != uint8_t(SigType::text))
    return fail("the signature is of type 0x{:02x}, not a document signature", sig.type);
  if (auto r = verifySignatureOver(*signer, sig, asBytes(signedText)); !r) return r;
  Seconds t{std::chrono::seconds(now.unixSeconds())};
  if (auto r = checkSignerAt(key, *signer, sig, t); !r) return r;
  if (!strongHashId(sig.hashId)) return fail("{}", kWeakHashProblem);
  return {};
}

}  // namespace mervanto::openpgp
