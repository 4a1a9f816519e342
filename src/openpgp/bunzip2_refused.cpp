// Builds without a BZip2 library (Windows: none is packaged for it) refuse
// BZip2 data outright, by name, rather than failing as if it were damaged.
#include "openpgp/compressed_input.h"

namespace mervanto::openpgp {

Result<std::unique_ptr<ByteSource>> bunzip2Source(ByteSource&) {
  return fail("BZip2 compressed data is not supported by this build");
}

}  // namespace mervanto::openpgp
