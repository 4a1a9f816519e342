#pragma once
// Waits for something another thread or process does (a file removed after a
// reply went out, a server that comes up): polls until it holds or the
// deadline passes, so a loaded machine is given time and a fault still fails.
#include <chrono>
#include <thread>

namespace mervanto::test {

template <class Condition>
bool eventually(Condition holds, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mervanto::test
