// The target watcher: reads the host under test at a fixed period during a run and sums the
// readings up into the run's target figures, shown in a report section of their own.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "loadgen/records.h"

namespace vl::loadgen {

// Reads the target host once; it should return when the context ends.
using SampleTarget = std::function<vl::Result<TargetReading>(const Context&)>;
// Waits for the next tick of period `every`; false when `stop` ended first.
using Ticker = std::function<bool(const Context& stop, Duration every)>;

inline constexpr Duration kTargetReadTimeout = std::chrono::seconds(15);

class targetWatcher {
 public:
  // The clock measures the seconds of each point from `start`; without a ticker the watcher
  // waits on the stop context itself.
  targetWatcher(SampleTarget sample, Duration every, Time start, std::string env,
                const Clock& clock = SystemClock(), Ticker ticker = {});

  // One reading, bounded by kTargetReadTimeout. Safe to call from any task.
  void take(const Context& ctx);
  // Reads at once, then at every tick, until ctx or stop ends.
  void run(const Context& ctx, const Context& stop);
  TargetStats stats() const;

 private:
  SampleTarget sample_;
  Duration every_;
  Time start_;
  std::string env_;
  const Clock& clock_;
  Ticker ticker_;
  mutable std::mutex mu_;
  std::vector<TargetPoint> points_;
  int64_t failed_ = 0;
  std::string lastErr_;
};

// The report's target section; nothing without figures.
void writeTargetSection(std::string& out, const std::optional<TargetStats>& st);

}  // namespace vl::loadgen
