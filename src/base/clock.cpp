/*
 * Wraps the real clock in one shared object, built on first use.
 */
#include "base/clock.h"

namespace vl {
namespace {
class WallClock : public Clock {
 public:
  Time Now() const override { return vl::Now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

}  // namespace vl
