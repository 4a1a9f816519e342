/*
 * Closes the descriptor an Fd owns when it dies or is assigned another.
 */
#include "relay/fd.h"

#include <unistd.h>

namespace mervanto::relay {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

}  // namespace mervanto::relay
