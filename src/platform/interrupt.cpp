// The registry of steps for an interrupted run, the same on every system.
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/interrupt.h"
#include "platform/interrupt_system.h"

namespace mervanto {
namespace {

struct Registry {
  std::recursive_mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> steps;
};

// Never destroyed: the watcher may use it while the main thread returns.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

OnInterrupt::OnInterrupt(std::function<void()> step) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.steps.emplace(id_, std::move(step));
}

OnInterrupt::OnInterrupt(OnInterrupt&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

OnInterrupt& OnInterrupt::operator=(OnInterrupt&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void OnInterrupt::release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.steps.erase(id_);
  id_ = 0;
}

std::unique_lock<std::recursive_mutex> holdInterrupts() {
  return std::unique_lock(registry().mu);
}

void endInterrupted(int code) {
  Registry& r = registry();
  r.mu.lock();  // held to the end: nothing registers or renames any more
  // Newest first: a child is stopped before the files it writes go.
  for (auto it = r.steps.rbegin(); it != r.steps.rend(); ++it) it->second();
  interrupt_system::endProcess(code);
}

}  // namespace mervanto
