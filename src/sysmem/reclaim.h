// Giving the panel process's spare memory back to the system: on request with a report of
// what was done, quietly after some streams end, and periodically through the idle reclaimer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/json/json.h"

namespace vl::sysmem {

// One action of a memory release.
struct Step {
  std::string Name;
  std::string Detail;
  bool OK = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Step::Name), json::Field("detail", &Step::Detail),
                           json::Field("ok", &Step::OK));
  }
};

// What the allocator holds from the system, in bytes (main heap and mapped chunks).
double HeapHeldBytes();

// Returns free heap memory to the system; reports nothing. Safe from any thread.
void TrimSelf();

// Returns free heap memory and reports two steps: "Velmora heap" with the amount released,
// and "Trim working set", which this platform cannot do (ok false). Safe from any thread.
std::vector<Step> Reclaim();

// Calls `trim` once every interval on a thread of its own until the object goes; destroying
// it stops the thread without waiting out the interval.
class IdleReclaimer {
 public:
  // An interval of 0 or less means 60 seconds.
  explicit IdleReclaimer(Duration interval, std::function<void()> trim = TrimSelf);
  ~IdleReclaimer();
  IdleReclaimer(const IdleReclaimer&) = delete;
  IdleReclaimer& operator=(const IdleReclaimer&) = delete;

  Duration interval() const { return interval_; }

 private:
  Duration interval_;
  std::jthread thread_;
};

// The reclaimer that start-up keeps for the life of the process; every call starts another.
std::unique_ptr<IdleReclaimer> StartIdleReclaimer(Duration interval);

}  // namespace vl::sysmem
