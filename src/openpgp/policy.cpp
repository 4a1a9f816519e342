/*
 * Judges keys and hash numbers against fixed rules and reports the first rule broken as an error.
 * checkKeyPolicy picks the moment and hands over to checkKeyPolicyAt, which goes through the
 * version, the main key's algorithm, the user IDs and then the subkeys. algorithmProblem serves
 * main key and subkeys alike, with the role only changing the message. Nothing here keeps state
 * between calls.
 */
#include "openpgp/policy.h"

#include "core/quote.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

namespace {

// The curves Mervanto trusts for ECDH and legacy EdDSA: the 25519 and 448
// families, whichever OID names them.
bool acceptedCurve(const PublicKey& key) {
  using crypto::Curve;
  // The curve is empty when the OID is unknown, and an empty optional equals none of these, so
  // unknown curves are refused.
  return key.curve == Curve::curve25519 || key.curve == Curve::ed25519 ||
         key.curve == Curve::curve448 || key.curve == Curve::ed448;
}

std::string hashText(uint8_t hashId) {
  auto algo = hashAlgoFromId(hashId);
  return algo ? std::string(hashName(*algo)) : "hash " + std::to_string(hashId);
}

}  // namespace

bool strongHash(HashAlgo hash) {
  switch (hash) {
    case HashAlgo::sha256:
    case HashAlgo::sha384:
    case HashAlgo::sha512:
    case HashAlgo::sha3_256:
    case HashAlgo::sha3_512:
      return true;
    default:
      return false;
  }
}

HashAlgo signatureHashFor(const Key& key) {
  auto onEd448 = [](const PublicKey& k) {
    return k.algorithm == PubAlgo::ed448 ||
           (k.algorithm == PubAlgo::eddsaLegacy && k.curve == crypto::Curve::ed448);
  };
  // One Ed448 key anywhere decides the hash for the whole key. Revoked or expired subkeys count
  // too, since the loop doesn't look at their state.
  if (onEd448(key.primary)) return HashAlgo::sha512;
  for (const Subkey& subkey : key.subkeys) {
    if (onEd448(subkey.key)) return HashAlgo::sha512;
  }
  return HashAlgo::sha256;
}

bool strongHashId(uint8_t hashId) {
  auto algo = hashAlgoFromId(hashId);
  // A number that maps to no known hash counts as weak.
  return algo && strongHash(*algo);
}

Result<> algorithmProblem(std::string_view role, const PublicKey& key) {
  switch (key.algorithm) {
    case PubAlgo::rsa:
    case PubAlgo::rsaEncryptOnly:
    case PubAlgo::rsaSignOnly: {
      // Counted from the highest set bit, not from the byte length: a 384-byte modulus starting
      // with 0x7F has 3071 bits and fails.
      int bits = key.rsaBits();
      if (bits >= kMinRsaBits) return {};
      return fail("the {} is RSA {}, below the {}-bit minimum", role, bits, kMinRsaBits);
    }
    case PubAlgo::ecdh:
    case PubAlgo::eddsaLegacy:
      if (acceptedCurve(key)) return {};
      return fail("the {} uses the {} curve, which Mervanto doesn't accept", role, key.curveName());
    case PubAlgo::x25519:
    case PubAlgo::x448:
    case PubAlgo::ed25519:
    case PubAlgo::ed448:
      return {};
    default:
      return fail("the {} uses an algorithm Mervanto doesn't accept ({})", role,
                  int(key.algorithm));
  }
}

Result<> checkKeyPolicy(const Key& key) {
  Seconds now{std::chrono::seconds(Time::now().unixSeconds())};
  return checkKeyPolicyAt(key, Time::fromUnix(keyJudgedAt(key, now).time_since_epoch().count()));
}

Result<> checkKeyPolicyAt(const Key& key, Time now) {
  if (key.primary.version != 4) return fail("Mervanto only accepts version 4 keys for now");
  // The main key's own expiry and revocation are not looked at here, so passing doesn't mean that
  // the key is still valid.
  if (auto r = algorithmProblem(kMainKey, key.primary); !r) return r;
  Seconds t{std::chrono::seconds(now.unixSeconds())};

  for (const UserId& uid : key.userIds) {
    const Signature* self = uid.selfSignature();
    // User IDs with no self-signature or already revoked are passed over, so an old weak signature
    // on one doesn't reject the key.
    if (!self || revokedAt(uid.revocations, t)) continue;
    if (!strongHashId(self->hashId))
      return fail("the user ID {} is signed with a weak hash ({})", quote(uid.text()),
                  hashText(self->hashId));
  }

  for (const Subkey& sub : key.subkeys) {
    const Signature* binding = sub.binding();
    // This must come before the algorithm check, so that a retired subkey can't reject the key.
    // Expiry is read from the binding, hence the null test; an unrevoked subkey without one goes
    // on to the checks below.
    if (revokedAt(sub.revocations, t) || (binding && keyExpiredAt(sub.key, *binding, t))) continue;
    if (auto r = algorithmProblem(kSubkey, sub.key); !r) return r;
    if (!binding) return fail("a subkey has no binding signature");
    if (!strongHashId(binding->hashId))
      return fail("a subkey is bound with a weak hash ({})", hashText(binding->hashId));
  }
  return {};
}

}  // namespace mervanto::openpgp
