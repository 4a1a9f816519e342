#pragma once
// What happens when the user interrupts a run (Ctrl-C, a terminal closed, a
// service manager stopping the program). The process ends at once, with the
// status a shell gives a program ended by that signal (128 + its number:
// 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), but first the steps
// registered here run: temporary and partial files are removed (one may hold
// plaintext whose signature was never checked) and a running gpg is stopped.
//
// The signals are taken by one watching thread, not by a handler that could
// run in the middle of anything, so the steps are ordinary code. They run
// under one lock; code that must not be cut between two steps (a rename and
// forgetting the old name) holds it for those steps.
#include <cstdint>
#include <functional>
#include <mutex>

namespace mervanto {

// Starts watching. Call once, first thing in main, before any thread starts:
// every later thread then leaves the signals to the watcher.
void watchInterrupts();

// A step to run if the run is interrupted while the object lives.
class OnInterrupt {
 public:
  OnInterrupt() = default;
  explicit OnInterrupt(std::function<void()> step);
  OnInterrupt(OnInterrupt&& o) noexcept;
  OnInterrupt& operator=(OnInterrupt&& o) noexcept;
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;
  ~OnInterrupt() { release(); }

  // The step is no longer needed.
  void release();

 private:
  std::uint64_t id_ = 0;
};

// Holds interrupts off while it lives (keep it short); one that comes
// meanwhile is handled right after.
std::unique_lock<std::recursive_mutex> holdInterrupts();

// Runs every registered step and ends the process with status code. The
// watchers call it; tests may too, in a child process.
[[noreturn]] void endInterrupted(int code);

}  // namespace mervanto
