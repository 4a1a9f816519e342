#pragma once
// The in-memory transferable public key: the primary key with its direct-key
// and revocation signatures, identities (user IDs) and user attributes with
// their self-signatures and revocations, and subkeys with their binding and
// revocation signatures. Only signatures made by the key itself and checked
// while reading are kept; certifications by other keys are dropped. A Key is
// built by the key reader and never changed afterwards.
#include <string>
#include <string_view>
#include <vector>

#include "openpgp/public_key.h"
#include "openpgp/signature.h"

namespace mervanto::openpgp {

struct UserId {
  Bytes data;  // the user ID text (UTF-8), or a user attribute's subpackets
  std::vector<Signature> selfSignatures;  // certifications (0x10-0x13), verified
  std::vector<Signature> revocations;     // certification revocations (0x30), verified

  std::string_view text() const { return asText(data); }
  // The self-signature that counts: the newest one; null when there is none.
  const Signature* selfSignature() const;
};

struct Subkey {
  PublicKey key;
  std::vector<Signature> bindings;     // subkey bindings (0x18), verified
  std::vector<Signature> revocations;  // subkey revocations (0x28), verified

  // The binding that counts: the newest one; null when there is none.
  const Signature* binding() const;
};

struct Key {
  PublicKey primary;
  std::vector<Signature> directSignatures;  // direct-key signatures (0x1F), verified
  std::vector<Signature> revocations;       // key revocations (0x20), verified
  std::vector<UserId> userIds;
  std::vector<UserId> attributes;
  std::vector<Subkey> subkeys;

  // The newest direct-key signature, or null.
  const Signature* directSignature() const;
};

// The newest of a list of signatures (the later one on equal times); null
// for an empty list.
const Signature* newest(const std::vector<Signature>& sigs);

}  // namespace mervanto::openpgp
