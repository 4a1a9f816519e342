/*
 * Asks isatty about each standard descriptor; a pipe or file gives false.
 */
#include <unistd.h>

#include "platform/terminal.h"

namespace mervanto {

bool isTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace mervanto
