// How busy the panel's own machine is: processor load, memory, disk use of the system volume,
// uptime and local time, with a one-line text form of the same figures.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "sysmem/sysmem.h"

namespace vl::sysmem {

struct HostMetricsResponse {
  double CPUPercent = 0;   // 0 to 100
  double MemPercent = 0;   // one decimal
  double DiskPercent = 0;  // of the system volume
  double TotalMemMB = 0;
  double UsedMemMB = 0;
  double TotalDiskGB = 0;  // bytes / 2^30
  double UsedDiskGB = 0;
  uint64_t UptimeSeconds = 0;
  std::string ServerTime;  // local "2006-01-02 15:04:05"
  std::string Timezone;    // the local zone's abbreviation
  std::string WinMetric;   // formatWinMetricString

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("cpuPercent", &HostMetricsResponse::CPUPercent),
                           json::Field("memPercent", &HostMetricsResponse::MemPercent),
                           json::Field("diskPercent", &HostMetricsResponse::DiskPercent),
                           json::Field("totalMemMB", &HostMetricsResponse::TotalMemMB),
                           json::Field("usedMemMB", &HostMetricsResponse::UsedMemMB),
                           json::Field("totalDiskGB", &HostMetricsResponse::TotalDiskGB),
                           json::Field("usedDiskGB", &HostMetricsResponse::UsedDiskGB),
                           json::Field("uptimeSeconds", &HostMetricsResponse::UptimeSeconds),
                           json::Field("serverTime", &HostMetricsResponse::ServerTime),
                           json::Field("timezone", &HostMetricsResponse::Timezone),
                           json::Field("winMetric", &HostMetricsResponse::WinMetric));
  }
};

// Cumulative processor times since boot: idle, kernel (idle included) and user, in any one
// unit.
struct SystemTimes {
  uint64_t idle = 0, kernel = 0, user = 0;
};

struct DiskSpace {
  uint64_t total = 0, free = 0;  // bytes; free counts space reserved for the superuser too
  // Bytes an unprivileged process may still write; absent (0 with `free` set) counts as `free`.
  uint64_t avail = 0;
};

// The machine's readings; the defaults read /proc and statvfs of "/".
struct HostProbes {
  std::function<Result<SystemTimes>()> system_times;
  std::function<Result<DiskSpace>()> disk;
  std::function<Result<uint64_t>()> uptime_seconds;
  std::function<Stats()> memory;
  // Waits between the two readings of the very first processor sample.
  std::function<void(Duration)> sleep;
  const Clock* clock = nullptr;

  static HostProbes System();
};

// Collects the figures; keeps the previous processor sample so that each load is measured
// over the time since the last call. Safe from any thread.
class HostMetricsCollector {
 public:
  explicit HostMetricsCollector(HostProbes probes) : probes_(std::move(probes)) {}

  // Never fails: unreadable figures stay 0.
  HostMetricsResponse Collect();
  // Processor load in percent since the previous sample. Calls less than 250 ms apart share
  // one figure; the very first call measures over 30 ms.
  double sampleWindowsCPU();

 private:
  HostProbes probes_;
  std::mutex mu_;
  bool have_prev_ = false;
  Time prev_at_{};
  SystemTimes prev_{};
  double last_ = 0;
};

// The figures of this machine through the process-wide collector. The error is always empty.
Result<HostMetricsResponse> CollectPlatformHostMetrics();

// Local time as "2006-01-02 15:04:05" and the zone's abbreviation at that time.
std::pair<std::string, std::string> getFormattedTime(Time t);
// "WIN_METRIC:CPU:13|MEM:40|DISK:75|TIME:2025-03-01 09:30:00 CET|UP:86400"
std::string formatWinMetricString(const HostMetricsResponse& m);

// The three figures of /proc/stat's first line; the CPU uptime of /proc/uptime.
Result<SystemTimes> ParseProcStat(std::string_view text);
Result<uint64_t> ParseProcUptime(std::string_view text);

}  // namespace vl::sysmem
