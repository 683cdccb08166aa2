// The public account routes of workspace mode (sign-up, address confirmation, sign-in with a
// second factor, sign-out, the session document, authenticator enrolment, address change and
// turning the second factor off), the resolution of the workspace session cookie, and the
// in-memory attempt limiter that slows the guessing of passwords and codes.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/duration.h"

namespace vl::controlplane {

inline constexpr const char* kAccountCookie = "vl_account";

// Counts failures per key in a window that runs from the first counted failure.
class attemptLimiter {
 public:
  attemptLimiter(int limit, Duration window, const Clock* clock = &SystemClock())
      : limit_(limit), window_(window), clock_(clock) {}
  bool blocked(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);

 private:
  struct attemptCount {
    int n = 0;
    Time since{};
  };
  std::mutex mu_;
  int limit_;
  Duration window_;
  const Clock* clock_;
  std::map<std::string, attemptCount> table_;
};

}  // namespace vl::controlplane
