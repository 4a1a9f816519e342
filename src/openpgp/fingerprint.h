#pragma once
// The one text form of a key's fingerprint (upper-case hex, no separators),
// its grouped display form, and the cleaning of fingerprints people type.
#include <string>
#include <string_view>

#include "core/error.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

// The primary key's fingerprint: 40 characters for v4 keys, 64 for v6.
std::string fingerprintOf(const Key& key);

// Four characters a group, separated by spaces, in upper case.
std::string groupFingerprint(std::string_view fingerprint);

// A whole v4 or v6 fingerprint: 40 or 64 upper-case hex characters.
bool isFullFingerprint(std::string_view s);

// Trims, drops spaces, colons and tabs, upper-cases and drops one "0X"
// prefix; the result must be a full fingerprint.
Result<std::string> normalizeFingerprint(std::string_view typed);

}  // namespace mervanto::openpgp
