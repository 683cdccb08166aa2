// Refusal of repeated failed sign-ins, per client address.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vl::api::core {

// A key is refused while it has 10 or more failures in a run whose first failure is at most
// 5 minutes old; a success clears it. Safe from any thread.
class LoginLimiter {
 public:
  explicit LoginLimiter(const Clock& clock = SystemClock()) : clock_(clock) {}
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  bool Blocked(std::string_view key);
  void Record(std::string_view key, bool success);

 private:
  struct Entry {
    int count = 0;
    Time since{};
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  const Clock& clock_;
};

// The one limiter of password, passkey, social and phone sign-in and pairing completion, keyed
// by ClientIP.
LoginLimiter& SignInLimiter();

}  // namespace vl::api::core
