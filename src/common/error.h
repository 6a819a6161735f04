#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvo {

// An error value: a message and, when it wraps another error, that cause.
// Its text reads "outer: inner" all the way down the chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text, with every wrapped cause after ": ".
  std::string Text() const {
    if (!cause_) return message_;
    return message_ + ": " + cause_->Text();
  }
  // The message of this error alone, without its causes.
  const std::string& Message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when it wraps nothing).
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  bool operator==(const Error& other) const { return Text() == other.Text(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline Status Ok() { return {}; }

// Builds an error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` under `message`: the text becomes "message: cause".
inline Error Wrap(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

// Shorthands for returning failures from functions that return Status or Result.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

}  // namespace kelvo

template <>
struct fmt::formatter<kelvo::Error> : fmt::formatter<std::string> {
  auto format(const kelvo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
