#pragma once
// Errors are values: one type that carries the user-facing sentence, an
// optional wrapped cause (so callers can still inspect what went wrong below),
// and a kind. Result<T> is std::expected<T, Error>.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace mervanto {

enum class ErrorKind {
  plain,
  usage,  // a command-line error: the process exits with status 2
  api,    // an error reply of the server; status() holds the HTTP status
  notFound,  // a program to start was not found; nothing was started
  help,      // a command was asked for its help page: the entry prints it, status 0
  tooLarge,  // data went past a size limit its reader was given
  clockAhead,  // a signature dated further ahead of this clock than clocks may differ;
               // status() holds by how many seconds
  unavailable,  // a service this one depends on (the relay's database, an object store)
                // cannot be reached now; the same request may succeed shortly
  noSpace,      // a write failed because the disk (or the user's quota on it) is full
  redirect,     // the server answered with a redirect, which is not followed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::plain, int status = 0)
      : message_(std::move(message)), kind_(kind), status_(status) {}

  static Error usage(std::string message) { return Error(std::move(message), ErrorKind::usage); }
  static Error api(int status, std::string message) {
    return Error(std::move(message), ErrorKind::api, status);
  }
  // An error whose text already contains the cause's text; the cause is kept.
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }
  const Error* cause() const { return cause_.get(); }

  // The first error in the chain (this one first) of the given kind, or null.
  const Error* find(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->kind_ == kind) return e;
    }
    return nullptr;
  }
  bool isUsage() const { return find(ErrorKind::usage) != nullptr; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::plain;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

namespace detail {
template <class T>
constexpr bool isError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class... A>
const Error* firstError(const A&... args) {
  const Error* found = nullptr;
  [[maybe_unused]] auto pick = [&](const auto& a) {
    if constexpr (isError<decltype(a)>) {
      if (!found) found = &a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// Like Go's fmt.Errorf: an Error argument is formatted as its text, and the
// first one becomes the wrapped cause (the %w of the message formats).
template <class... A>
Error errorf(fmt::format_string<A...> format, A&&... args) {
  std::string text = fmt::format(format, std::forward<A>(args)...);
  if (const Error* cause = detail::firstError(args...)) return Error::wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// Shorthand for returning an error from a function that gives a Result.
template <class... A>
Unexpected fail(fmt::format_string<A...> format, A&&... args) {
  return Unexpected(errorf(format, std::forward<A>(args)...));
}
inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }

}  // namespace mervanto

template <>
struct fmt::formatter<mervanto::Error> : fmt::formatter<std::string_view> {
  auto format(const mervanto::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
