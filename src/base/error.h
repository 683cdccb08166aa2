// Errors as values: a message, an optional wrapped cause and an optional identity.
//
// An Error prints as its whole chain ("connecting to control plane database: <cause>"). Sentinel
// errors (ErrNotFound and friends) carry an identity so that callers recognise them with Is(),
// never by comparing text. A system error code travels along for callers that must classify a
// failure (time-outs, refused connections).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vl {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // A sentinel: an error whose identity is unique to this object and its copies.
  static Error Sentinel(std::string message);
  // The error of a failed system call, text like "open config/x.json: no such file or directory".
  static Error FromErrno(std::string_view op, int err);
  static Error FromCode(std::string_view op, std::error_code code);

  // "context: <this error>", keeping this error as the cause.
  Error Wrap(std::string_view context) const;
  // An error with its own text whose cause is `cause` (for messages that place the cause
  // anywhere in the text, as "%w" does).
  static Error WithCause(std::string message, const Error& cause);

  // The whole text, cause included.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The first system error code found along the chain (empty when there is none).
  std::error_code code() const;
  // True when this error or any error it wraps has the identity of `target`.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return vl::Fail("bad input");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Result<void> success value.
inline Result<void> Ok() { return {}; }

}  // namespace vl
