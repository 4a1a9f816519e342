/*
 * Forwards mail to the wrapped mailer and remembers the last outcome for check().
 */
#include "relay/mail_watch.h"

namespace mervanto::relay {

Result<> WatchedMailer::send(const Mail& mail) {
  // Sent before locking, so a slow server never holds up check().
  auto sent = inner_->send(mail);
  std::lock_guard lock(mu_);
  if (sent) {
    failing_.reset();
  } else {
    ++failures_;
    failing_ = sent.error().message();
  }
  return sent;
}

Result<> WatchedMailer::check() const {
  std::lock_guard lock(mu_);
  if (failing_) return fail("sending failed: {}", *failing_);
  return {};
}

}  // namespace mervanto::relay
