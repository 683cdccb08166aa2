#include "sysmem/reclaim.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "sysmem/sysmem.h"

namespace vl::sysmem {

double HeapHeldBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.arena) + static_cast<double>(mi.hblkhd);
}

// C++ has no collector to run first: returning the free heap is the whole release.
void TrimSelf() { ::malloc_trim(0); }

std::vector<Step> Reclaim() {
  double before = HeapHeldBytes();
  ::malloc_trim(0);
  double after = HeapHeldBytes();
  double released = after < before ? RoundMB(before - after) : 0;
  return {
      Step{"Velmora heap", Sprintf("released %.1f MB back to the OS", released), true},
      // Linux keeps no per-process working set that a process could ask to have trimmed.
      Step{"Trim working set", "working-set trimming is not available on this platform", false},
  };
}

IdleReclaimer::IdleReclaimer(Duration interval, std::function<void()> trim)
    : interval_(interval > Duration::zero() ? interval : std::chrono::seconds(60)) {
  thread_ = std::jthread([every = interval_, trim = std::move(trim)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      // Returns early only when stop is requested.
      if (cv.wait_for(lock, stop, every, [] { return false; }) || stop.stop_requested()) return;
      trim();
    }
  });
}

IdleReclaimer::~IdleReclaimer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<IdleReclaimer> StartIdleReclaimer(Duration interval) {
  return std::make_unique<IdleReclaimer>(interval);
}

}  // namespace vl::sysmem
