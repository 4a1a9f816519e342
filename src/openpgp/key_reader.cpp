// Keys are read in one pass. Each signature is checked as soon as the packets
// it covers are known (the primary key, and the user ID or subkey before it),
// and only signatures by the primary key itself are kept, so that the Key
// model holds nothing unverified. Direct-key and key revocation signatures
// are taken wherever they stand, since some tools put them after user IDs.
#include "openpgp/key_reader.h"

#include "core/quote.h"
#include "openpgp/armor.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {

namespace {

bool ignorable(uint8_t tag) {
  // Marker, trust and padding packets carry nothing for us; tags from 40 up
  // are non-critical and are skipped where unknown.
  return tag == uint8_t(PacketTag::marker) || tag == uint8_t(PacketTag::trust) ||
         tag == uint8_t(PacketTag::padding) || tag >= 40;
}

bool isPrimaryKeyTag(uint8_t tag) {
  return tag == uint8_t(PacketTag::publicKey) || tag == uint8_t(PacketTag::secretKey);
}

// A v6 key takes only v6 signatures, a v4 key only older ones.
bool versionFits(const PublicKey& key, const Signature& sig) {
  return key.version == 6 ? sig.version == 6 : sig.version != 6;
}

// A signature that names an issuer other than the primary key is someone
// else's certification: it is not checked at all.
bool mayBeSelfMade(const PublicKey& primary, const Signature& sig) {
  if (!sig.issuerFingerprint.empty()) return sig.issuerFingerprint == primary.fingerprint;
  return sig.issuerKeyId.empty() || sig.issuerKeyId == primary.keyId;
}

class Builder {
 public:
  explicit Builder(PublicKey primary) { key_.primary = std::move(primary); }

  void startUserId(ByteView data, bool attribute) {
    auto& list = attribute ? key_.attributes : key_.userIds;
    list.push_back(UserId{toBytes(data), {}, {}});
    current_ = attribute ? Current::attribute : Current::userId;
  }

  void startSubkey(Result<PublicKey> sub) {
    if (!sub) {
      current_ = Current::none;  // its signatures are dropped with it
      return;
    }
    key_.subkeys.push_back(Subkey{std::move(*sub), {}, {}});
    current_ = Current::subkey;
  }

  // Something whose signatures we do not keep (e.g. an unknown non-critical packet).
  void startIgnored() { current_ = Current::none; }

  void addSignature(Signature sig) {
    const PublicKey& primary = key_.primary;
    if (!versionFits(primary, sig) || !mayBeSelfMade(primary, sig)) return;
    auto type = static_cast<SigType>(sig.type);
    if (type == SigType::directKey || type == SigType::keyRevocation) {
      if (!verifySignatureOver(primary, sig, directKeySignedData(primary))) return;
      (type == SigType::directKey ? key_.directSignatures : key_.revocations)
          .push_back(std::move(sig));
      return;
    }
    switch (current_) {
      case Current::userId:
      case Current::attribute: {
        bool attribute = current_ == Current::attribute;
        UserId& uid = attribute ? key_.attributes.back() : key_.userIds.back();
        bool revocation = type == SigType::certRevocation;
        if (!revocation && !isCertification(sig.type)) return;
        if (!verifySignatureOver(primary, sig,
                                 userIdSignedData(primary, uid.data, attribute, sig.version)))
          return;
        (revocation ? uid.revocations : uid.selfSignatures).push_back(std::move(sig));
        return;
      }
      case Current::subkey: {
        Subkey& sub = key_.subkeys.back();
        Bytes data = subkeySignedData(primary, sub.key);
        if (type == SigType::subkeyRevocation) {
          if (verifySignatureOver(primary, sig, data)) sub.revocations.push_back(std::move(sig));
          return;
        }
        if (type != SigType::subkeyBinding || !verifySignatureOver(primary, sig, data)) return;
        if (canSign(sub.key.algorithm)) findBackSignature(sub, sig, data);
        sub.bindings.push_back(std::move(sig));
        return;
      }
      case Current::primary:
      case Current::none:
        return;
    }
  }

  Key take() { return std::move(key_); }

 private:
  enum class Current { primary, userId, attribute, subkey, none };

  static void findBackSignature(const Subkey& sub, Signature& binding, const Bytes& data) {
    for (size_t i = 0; i < binding.embedded.size(); ++i) {
      const Signature& back = binding.embedded[i];
      if (back.type != uint8_t(SigType::primaryKeyBinding) || !versionFits(sub.key, back)) continue;
      if (!back.issuer().empty() && !back.issuedBy(sub.key)) continue;
      if (verifySignatureOver(sub.key, back, data)) {
        binding.verifiedBackSignature = int(i);
        return;
      }
    }
  }

  Key key_;
  Current current_ = Current::primary;
};

}  // namespace

Result<KeyRing> readKeyRing(ByteView packets) {
  KeyRing ring;
  std::optional<Builder> builder;
  bool skipping = false;  // inside a key that could not be parsed
  auto finish = [&] {
    if (builder) ring.keys.push_back(builder->take());
    builder.reset();
  };
  PacketReader reader(packets);
  while (!reader.atEnd()) {
    auto packet = reader.next();
    if (!packet) return fail(packet.error());
    uint8_t tag = packet->tag;
    if (isPrimaryKeyTag(tag)) {
      finish();
      auto primary = parsePublicKeyPacket(packet->body);
      skipping = !primary;
      if (primary) {
        builder.emplace(std::move(*primary));
      } else if (!ring.skipped) {
        ring.skipped = primary.error();
      }
      continue;
    }
    if (skipping) continue;
    if (!builder) {
      if (ignorable(tag)) continue;
      return fail("OpenPGP data does not begin with a key (packet type {})", tag);
    }
    switch (static_cast<PacketTag>(tag)) {
      case PacketTag::signature:
        if (auto sig = parseSignature(packet->body)) builder->addSignature(std::move(*sig));
        break;
      case PacketTag::userId:
        builder->startUserId(packet->body, false);
        break;
      case PacketTag::userAttribute:
        builder->startUserId(packet->body, true);
        break;
      case PacketTag::publicSubkey:
      case PacketTag::secretSubkey:
        builder->startSubkey(parsePublicKeyPacket(packet->body));
        break;
      default:
        if (ignorable(tag)) {
          if (tag >= 40) builder->startIgnored();
          break;
        }
        // A packet that has no place in a key: this key is broken.
        if (!ring.skipped)
          ring.skipped = errorf("unexpected packet of type {} in a key", tag);
        builder.reset();
        skipping = true;
        break;
    }
  }
  finish();
  return ring;
}

Result<std::vector<Key>> readArmoredKeys(std::string_view text) {
  auto block = decodeArmor(text);
  if (!block) return fail(block.error());
  if (block->type != kArmorPublicKey && block->type != kArmorPrivateKey)
    return fail("expected a public key block, got {}", quote(block->type));
  auto ring = readKeyRing(block->data);
  if (!ring) return fail(ring.error());
  if (ring->keys.empty() && ring->skipped) return fail(*ring->skipped);
  return std::move(ring->keys);
}

}  // namespace mervanto::openpgp
