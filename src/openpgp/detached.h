#pragma once
// Checking one armored detached signature over a text against one key.
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

// The problem given for a signature that checks out but over a weak hash.
inline constexpr std::string_view kWeakHashProblem = "the signature uses a hash weaker than SHA-256";

// Nothing when the signature block holds a signature by the key (or one of
// its signing subkeys) over exactly these bytes, valid now, with a strong
// hash; otherwise the first problem.
Result<> checkDetached(const Key& key, std::string_view signedText, std::string_view armoredSig);
// The same as of a given moment.
Result<> checkDetachedAt(const Key& key, std::string_view signedText, std::string_view armoredSig,
                         Time now);

}  // namespace mervanto::openpgp
