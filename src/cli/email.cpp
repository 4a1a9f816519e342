#include "cli/email.h"

#include "core/text.h"

namespace mervanto {

// Lower case for ASCII letters only, as the relay folds addresses, so that
// both sides agree on every address byte for byte.
std::string canonicalEmail(std::string_view email) { return asciiLower(trimSpace(email)); }

}  // namespace mervanto
