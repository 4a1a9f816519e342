// Transition statements and typed fingerprints on arbitrary text: a parsed
// statement must be written back to exactly the same text, and a cleaned
// fingerprint must be clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "openpgp/bytes.h"
#include "openpgp/fingerprint.h"
#include "openpgp/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervanto::openpgp;
  std::string_view text = asText(ByteView(data, size));
  TransitionStatement s = parseTransitionStatement(text);
  if (s.ok && transitionStatement(s.email, s.oldFingerprint, s.newFingerprint, s.date) != text)
    std::abort();
  if (auto fp = normalizeFingerprint(text); fp && !isFullFingerprint(*fp))
    std::abort();
  return 0;
}
