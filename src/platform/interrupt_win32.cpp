#include <windows.h>

#include "platform/interrupt.h"
#include "platform/interrupt_system.h"

namespace mervanto {
namespace {

// Windows runs this on a thread of its own. The statuses are the ones a
// POSIX shell would show for the nearest signal: 130 for Ctrl-C or
// Ctrl-Break, 129 for a closed console, a logoff or a shutdown.
BOOL WINAPI onConsoleEvent(DWORD event) {
  endInterrupted(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 129);
}

}  // namespace

void watchInterrupts() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

namespace interrupt_system {

void endProcess(int code) { ::ExitProcess(static_cast<UINT>(code)); }

}  // namespace interrupt_system
}  // namespace mervanto
