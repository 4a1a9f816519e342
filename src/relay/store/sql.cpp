/*
 * Steps a statement until it reports done or fails, for callers that need no rows.
 */
#include "relay/store/sql.h"

namespace mervanto::relay {

Result<> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

}  // namespace mervanto::relay
