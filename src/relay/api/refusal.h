#pragma once
// A request the relay turns down: the HTTP status, a short code for programs
// and a sentence for the person. Handlers return Outcome<T>.
#include <cstdint>
#include <expected>
#include <string>

#include "core/error.h"

namespace mervanto::relay {

struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  int64_t retryAfter = 0;  // seconds; sent as Retry-After when not zero
};

template <class T = void>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int status, std::string code, std::string message) {
  return std::unexpected(Refusal{status, std::move(code), std::move(message)});
}

// Too many requests of one kind: 429 with the seconds to wait.
inline std::unexpected<Refusal> tooMany(std::string message, int64_t retryAfter) {
  return std::unexpected(Refusal{429, "too_many_requests", std::move(message), retryAfter});
}

// An internal failure (database, disk): logged in full, answered with a
// sentence that shows nothing of the inside. A failure of kind unavailable
// (the database cannot be reached) is 503 with Retry-After; anything else 500.
// A failure of kind noSpace (a full disk) is 507, as relayFull.
std::unexpected<Refusal> internal(const Error& e);

// No room for new files: the disk is below the reserve, or full.
Refusal relayFull();
inline constexpr int64_t kUnavailableRetrySeconds = 5;

// A failure of the blob store: when it is out of reach (down, too slow,
// refusing the relay's keys), 503 "unavailable" with Retry-After, worded for
// the files' storage; anything else as internal().
std::unexpected<Refusal> blobFailure(const Error& e);

}  // namespace mervanto::relay
