#include "cli/email.h"

#include "core/case_fold.h"
#include "core/text.h"

namespace mervanto {

// Every letter in lower case, not only A to Z, by the same rule as the relay,
// so that both sides agree on every address byte for byte and "ÉVE@" and
// "éve@" are one account and one contact.
std::string canonicalEmail(std::string_view email) { return lowerCase(trimSpace(email)); }

}  // namespace mervanto
