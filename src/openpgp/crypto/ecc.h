#pragma once
// Elliptic curves by their OpenPGP OIDs, ECDSA and EdDSA signature checks.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "openpgp/bytes.h"

namespace mervanto::openpgp::crypto {

enum class Curve {
  p256,
  p384,
  p521,
  brainpoolP256r1,
  brainpoolP384r1,
  brainpoolP512r1,
  secp256k1,
  ed25519,     // the legacy EdDSA OID
  curve25519,  // the legacy ECDH OID
  ed448,
  curve448,
};

enum class CurveForm { weierstrass, edwards, montgomery };

struct CurveInfo {
  Curve curve;
  std::string_view name;  // as shown in messages: "P-256", "Curve25519", ...
  Bytes oid;              // the DER contents of the OID, without tag and length
  const char* osslName;   // OpenSSL's group or key type name
  CurveForm form;
  size_t size;            // bytes of a coordinate or of a native key
};

std::optional<Curve> curveFromOid(ByteView oid);
const CurveInfo& curveInfo(Curve curve);
// The dotted form of an OID we do not know, for messages.
std::string oidText(ByteView oid);

// ECDSA over a Weierstrass curve; point is the SEC1 encoded public point.
Result<> ecdsaVerify(Curve curve, ByteView point, ByteView digest, ByteView r, ByteView s);

// EdDSA (pure) over Ed25519 or Ed448: publicKey holds the native key bytes,
// signature the native R || S, message what was signed (the OpenPGP digest).
Result<> eddsaVerify(Curve curve, ByteView publicKey, ByteView message, ByteView signature);

}  // namespace mervanto::openpgp::crypto
