#pragma once
// The mailer as the relay uses it, watched: each failure is counted for the
// metrics, and while the last attempt failed the health check says "mail"
// (with the cause in the log), so a balancer or an operator sees that
// registrations can't get their codes.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay/mail/mailer.h"

namespace mervanto::relay {

class WatchedMailer : public Mailer {
 public:
  explicit WatchedMailer(std::unique_ptr<Mailer> inner) : inner_(std::move(inner)) {}

  Result<> send(const Mail& mail) override;
  // Fails, with the last failure's reason, when sending has failed since
  // the last mail that went out.
  Result<> check() const;
  int64_t failures() const { return failures_; }

 private:
  std::unique_ptr<Mailer> inner_;
  std::atomic<int64_t> failures_{0};
  mutable std::mutex mu_;
  std::optional<std::string> failing_;  // the last failure's message; none after a success
};

}  // namespace mervanto::relay
