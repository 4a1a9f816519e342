/*
 * Passes a stop request between threads through a mutex-guarded callback, and adapts strings to
 * the runner's sources and sinks.
 */
#include "platform/process.h"

#include <algorithm>
#include <cstring>

namespace mervanto {

void ProcessStop::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Runs under the lock, so detach() cannot return while a kill is in progress.
  if (kill_) kill_();
}

bool ProcessStop::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ProcessStop::attach(std::function<void()> kill) {
  std::lock_guard lock(mu_);
  kill_ = std::move(kill);
  // stopped_ is never reset, so an earlier stop kills every child attached later.
  if (stopped_) kill_();
}

void ProcessStop::detach() {
  std::lock_guard lock(mu_);
  kill_ = nullptr;
}

ProcessInput inputFrom(std::string_view bytes) {
  return [bytes](std::span<char> buf) mutable -> Result<std::size_t> {
    // 100 bytes read through a 64-byte buffer give 64, 36, then 0.
    std::size_t n = std::min(buf.size(), bytes.size());
    std::memcpy(buf.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

ProcessOutput outputTo(std::string& out) {
  return [&out](std::string_view piece) -> Result<> {
    out.append(piece);
    return {};
  };
}

Result<> runProcess(const ProcessSpec& spec, const ProcessInput* in, const ProcessOutput& out,
                    std::string& err) {
  // Appends, so text already in err stays.
  return runProcess(spec, in, out, outputTo(err));
}

}  // namespace mervanto
