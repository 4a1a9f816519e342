#pragma once
// What the interrupt code needs from each system; defined in
// interrupt_posix.cpp and interrupt_win32.cpp.

namespace mervanto::interrupt_system {

// Ends the process at once with the status, running no destructors and
// flushing nothing.
[[noreturn]] void endProcess(int code);

}  // namespace mervanto::interrupt_system
