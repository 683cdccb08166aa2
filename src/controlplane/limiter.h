// The in-memory attempt limiter that slows the guessing of passwords and codes on the account
// routes of workspace mode.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/duration.h"

namespace vl::controlplane {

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
