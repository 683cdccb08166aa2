// Refusal of repeated failed sign-ins, per client address.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vl::api::core {

// A key is refused while it has 10 or more failures in a run whose first failure is at most
// 5 minutes old. The failures of a key count together whatever account they named, but a
// success clears only those made for its own account: signing in to one's own account must
// not reset the guesses made against another from the same address. Safe from any thread.
class LoginLimiter {
 public:
  explicit LoginLimiter(const Clock& clock = SystemClock()) : clock_(clock) {}
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  bool Blocked(std::string_view key);
  // Counts a failure made for `account` (empty when the attempt named none, such as a pairing
  // code), or on success forgets the key's failures made for that account. Account names are
  // compared trimmed and without regard to case, as sign-in matches them.
  void Record(std::string_view key, std::string_view account, bool success);
  // Forgets every failure of the key.
  void Reset(std::string_view key);

 private:
  struct Entry {
    int count = 0;  // all failures of the run
    Time since{};
    std::map<std::string, int, std::less<>> by_account;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  const Clock& clock_;
};

// The one limiter of password, passkey, social and phone sign-in and pairing completion, keyed
// by ClientIP.
LoginLimiter& SignInLimiter();

}  // namespace vl::api::core
