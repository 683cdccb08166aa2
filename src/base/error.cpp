/*
 * Builds errors and searches their cause chains. A wrapped error is copied into shared immutable
 * storage, so the chain does not depend on the lifetime of the original.
 */
#include "base/error.h"

#include <cstring>

namespace vl {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // The address of this allocation is the identity, and copies share it; the number stored there
  // is not used.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

// Text that begins with two capitals is left alone, so an acronym at the start keeps its form.
static std::string LowerFirst(std::string s) {
  // strerror gives "No such file or directory"; the product writes system errors in lower case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error Error::FromErrno(std::string_view op, int err) {
  return FromCode(op, std::error_code(err, std::generic_category()));
}

Error Error::FromCode(std::string_view op, std::error_code code) {
  std::string text = LowerFirst(code.message());
  if (op.empty()) return Error(std::move(text), code);
  return Error(std::string(op) + ": " + text, code);
}

Error Error::Wrap(std::string_view context) const {
  Error e(std::string(context) + ": " + message_);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  // Errors that are not sentinels have a null identity. Without this test, two unrelated ones
  // would compare equal.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace vl
