#pragma once
// What a key says about its owner: the email in its user IDs and the expiry
// that its primary identity gives.
#include <string>
#include <string_view>

#include "core/time.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

// The email part of a user ID: the text between "<" and ">" with white space
// around it removed; for a user ID without angle brackets, the whole trimmed
// text when it contains an at sign. Empty when there is none.
std::string userIdEmail(std::string_view userId);

// Whether one of the key's user IDs carries the email (case-insensitive).
bool hasEmail(const Key& key, std::string_view email);

// When the key expires by its primary identity's self-signature; the zero
// time when it does not expire.
Time keyExpiry(const Key& key);

}  // namespace mervanto::openpgp
