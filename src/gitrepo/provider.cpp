/*
 * Defines the shared error values, carries a provider's HTTP status inside an ordinary error code,
 * and holds the process-wide dial hook. APIError stores the status under one private category and
 * APIErrorStatus reads it back only for that category. The hook is set and read under a mutex.
 */
#include "gitrepo/provider.h"

#include <mutex>

#include "base/format.h"

namespace vl::gitrepo {
namespace {

class APIErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "gitrepo.api"; }
  std::string message(int status) const override {
    return "the provider answered " + std::to_string(status);
  }
};

std::mutex dial_mu;
// Takes no lock itself, so callers must hold dial_mu for as long as they use the reference.
DialControl& dialControl() {
  static DialControl control;
  return control;
}

}  // namespace

const Error& ErrNoProvider() {
  static const Error e = Error::Sentinel("this repository has no hosting provider configured");
  return e;
}

const Error& ErrNotSignedIn() {
  static const Error e = Error::Sentinel(
      "not signed in to this repository's server — add your own account under Git → "
      "Repositories → Your accounts, or an admin can sign in for everyone under Git → "
      "Repositories → Shared sign-in");
  return e;
}

const Error& ErrNoIdentity() {
  static const Error e = Error::Sentinel("the provider did not say whose token this is");
  return e;
}

const Error& ErrUnsupported() {
  static const Error e =
      Error::Sentinel("this hosting provider does not support that from the panel");
  return e;
}

const Error& ErrNoLocalClone() {
  static const Error e = Error::Sentinel("this repository has no local clone configured");
  return e;
}

const std::error_category& APIErrorCategory() {
  static const APIErrorCategoryImpl category;
  return category;
}

Error APIError(int status, std::string_view message) {
  return Error(std::string(message), std::error_code(status, APIErrorCategory()));
}

int APIErrorStatus(const Error& e) {
  auto c = e.code();
  // Categories compare by address, which is why there is a single static instance. A 404 from
  // APIError gives 404; an errno code gives 0.
  return c && c.category() == APIErrorCategory() ? c.value() : 0;
}

void SetDialControl(DialControl control) {
  std::lock_guard lock(dial_mu);
  dialControl() = std::move(control);
}

// Returns a copy made under the lock, so the hook runs without holding it.
DialControl CurrentDialControl() {
  std::lock_guard lock(dial_mu);
  return dialControl();
}

}  // namespace vl::gitrepo
