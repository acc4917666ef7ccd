// Errors as values. An operation returns Result<T> (a value or an Error) or
// Status (nothing or an Error); nothing throws across package boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

// Error carries the complete, user-facing message of a failure. Messages
// start in lower case and name the step before the cause, e.g.
// "cannot open printer \"X\": access is denied".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Errorf builds an unexpected Error from a {fmt} format string.
template <typename... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected(error); }

}  // namespace base

// An Error formats as its message, so "{}" of an error is the "%v" of our texts.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
