#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/interrupt.h"
#include "platform/interrupt_system.h"

namespace mervanto {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void watchInterrupts() {
  // Blocked here, in the first thread, the signals stay blocked in every
  // thread started later, so only sigwait below receives them. Children get
  // an empty mask when they are started (process_posix.cpp).
  sigset_t set = watchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    endInterrupted(128 + sig);
  }).detach();
}

namespace interrupt_system {

void endProcess(int code) { ::_exit(code); }

}  // namespace interrupt_system
}  // namespace mervanto
