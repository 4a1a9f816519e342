#pragma once
// Trust on first use with signed key changes: the first key the server gives
// for a contact is pinned on this computer; later the server's key must be
// the pinned one, or follow from it by changes the pinned key signed, which
// the user then accepts. Fingerprints checked through another channel pin a
// key as verified. The App operations live in pins.cpp; these are the pieces
// that need no context.
#include <string_view>

#include "core/error.h"

namespace mervanto {

// The error for a --fingerprint that is not the server's key for email.
Error keyMismatchError(std::string_view email, std::string_view fingerprint);

}  // namespace mervanto
