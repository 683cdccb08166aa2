// Waiting in a test for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/duration.h"

namespace vl::testing {

// Whether `cond` holds within `limit`, asked every 20 ms and once more at the end.
inline bool WaitUntil(const std::function<bool()>& cond,
                      Duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace vl::testing
