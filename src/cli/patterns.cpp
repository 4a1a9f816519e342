#include "cli/patterns.h"

namespace mervanto {

const Patterns& patterns() {
  static const Patterns compiled{
      RE2("^[0-9a-f]{32}$"),
      RE2("^[0-9a-f]{64}$"),
      RE2("^[0-9A-Za-z]{22}$"),
      RE2("^([0-9A-F]{40}|[0-9A-F]{64})$"),
      RE2("\\Amervanto-key-transition-v1\\nemail: (\\S+)\\nold: ([0-9A-F]{40}|[0-9A-F]{64})\\n"
          "new: ([0-9A-F]{40}|[0-9A-F]{64})\\ndate: "
          "(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z)\\n\\z"),
  };
  return compiled;
}

}  // namespace mervanto
