// The time source of components that deal in expiry, back-off or schedules, so that tests can
// run on fake time.
#pragma once

#include <mutex>

#include "base/duration.h"
#include "base/timefmt.h"

namespace vl {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The wall clock; one shared instance.
const Clock& SystemClock();

// A clock that moves only when told; safe to read from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace vl
