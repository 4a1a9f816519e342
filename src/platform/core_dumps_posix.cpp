// A dump is refused twice over: the core size limit is 0 (honoured by the
// kernel's own dump), and the process is marked not dumpable, which also
// stops a dump handler named by core_pattern and other processes of the
// same user from reading this one's memory through ptrace or /proc.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <mutex>

#include "platform/core_dumps.h"

namespace mervanto {
namespace {

std::mutex mu;
int holders = 0;
rlimit before{};
bool hadLimit = false;
int dumpableBefore = 1;

}  // namespace

NoCoreDumps::NoCoreDumps() {
  std::lock_guard lock(mu);
  if (holders++ > 0) return;
  hadLimit = ::getrlimit(RLIMIT_CORE, &before) == 0;
  rlimit none = before;
  none.rlim_cur = 0;
  if (hadLimit) ::setrlimit(RLIMIT_CORE, &none);
  dumpableBefore = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

NoCoreDumps::~NoCoreDumps() {
  std::lock_guard lock(mu);
  if (--holders > 0) return;
  if (dumpableBefore > 0) ::prctl(PR_SET_DUMPABLE, dumpableBefore, 0, 0, 0);
  if (hadLimit) ::setrlimit(RLIMIT_CORE, &before);
}

bool coreDumpsAllowed() {
  rlimit now{};
  if (::getrlimit(RLIMIT_CORE, &now) == 0 && now.rlim_cur == 0) return false;
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) > 0;
}

}  // namespace mervanto
