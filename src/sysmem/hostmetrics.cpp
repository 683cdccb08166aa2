/*
 * Measures the machine's processor load, memory, disk use and uptime and formats them as one line.
 * HostMetricsCollector takes its readings from the functions in HostProbes, which
 * HostProbes::System binds to /proc, statvfs and the system clock. Processor counters are
 * cumulative, so a load needs two samples: the collector keeps the latest under its mutex and
 * measures the next against it. A failed probe leaves the disk or uptime figures at 0, but the
 * processor load at its last value.
 */
#include "sysmem/hostmetrics.h"

#include <sys/statvfs.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::sysmem {
namespace {

using namespace std::chrono_literals;

constexpr double kGB = 1024.0 * 1024.0 * 1024.0;

// Load from two readings; nullopt when the counters did not move (or went backwards).
std::optional<double> LoadBetween(const SystemTimes& a, const SystemTimes& b) {
  // Kernel time includes idle, so kernel plus user is the whole. From {75, 100, 0} to {95, 150,
  // 50} (idle, kernel, user) the total is 100 and idle 20, which gives 80 %.
  uint64_t total = (b.kernel - a.kernel) + (b.user - a.user);
  uint64_t idle = b.idle - a.idle;
  // The differences are unsigned: an idle count that falls while the total grows wraps to a huge
  // value and is caught here.
  if (total == 0 || idle > total) return std::nullopt;
  return static_cast<double>(total - idle) / static_cast<double>(total) * 100;
}

double Clamp(double v) { return std::min(100.0, std::max(0.0, v)); }

}  // namespace

Result<SystemTimes> ParseProcStat(std::string_view text) {
  for (const auto& line : Split(text, "\n")) {
    auto f = Fields(line);
    // An exact match, so the per-core lines "cpu0", "cpu1" and so on are passed over.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal ...
    uint64_t v[8] = {};
    // Stops after steal: the guest times that follow are already counted in user and nice.
    // Trailing columns that are absent stay 0.
    for (size_t i = 0; i < 8 && i + 1 < f.size(); i++) {
      if (!IsDigits(f[i + 1])) return Fail("unreadable cpu line in /proc/stat");
      v[i] = std::strtoull(f[i + 1].c_str(), nullptr, 10);
    }
    if (f.size() < 5) return Fail("unreadable cpu line in /proc/stat");
    SystemTimes t;
    // For "10 2 30 400 5 6 7 8", idle is 405 (with iowait), user 12 and kernel 30+6+7+8+405 = 456.
    // LoadBetween relies on idle being part of kernel.
    t.idle = v[3] + v[4];
    t.user = v[0] + v[1];
    t.kernel = v[2] + v[5] + v[6] + v[7] + t.idle;
    return t;
  }
  return Fail("no cpu line in /proc/stat");
}

Result<uint64_t> ParseProcUptime(std::string_view text) {
  auto f = Fields(text);
  if (f.empty()) return Fail("empty /proc/uptime");
  char* end = nullptr;
  double secs = std::strtod(f[0].c_str(), &end);
  // `end` still at the start means that no number was read. The second figure in the file is
  // ignored.
  if (end == f[0].c_str() || secs < 0) return Fail("unreadable /proc/uptime");
  return static_cast<uint64_t>(std::floor(secs));
}

HostProbes HostProbes::System() {
  HostProbes p;
  p.system_times = []() -> Result<SystemTimes> {
    auto text = ReadFileLimit("/proc/stat", 1 << 20);
    if (!text) return Fail(text.error());
    return ParseProcStat(*text);
  };
  p.disk = []() -> Result<DiskSpace> {
    struct statvfs st {};
    if (::statvfs("/", &st) != 0) return Fail(Error::FromErrno("statvfs /", errno));
    // Block counts are in units of f_frsize; the casts make the products 64-bit.
    return DiskSpace{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                     static_cast<uint64_t>(st.f_bfree) * st.f_frsize,
                     static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
  };
  p.uptime_seconds = []() -> Result<uint64_t> {
    auto text = ReadFileLimit("/proc/uptime", 4096);
    if (!text) return Fail(text.error());
    return ParseProcUptime(*text);
  };
  p.memory = [] { return Read(); };
  p.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  p.clock = &SystemClock();
  return p;
}

double HostMetricsCollector::sampleWindowsCPU() {
  // Held even through the first call's 30 ms wait, so callers arriving meanwhile wait and then
  // share its figure.
  std::lock_guard lock(mu_);
  Time now = probes_.clock->Now();
  if (have_prev_) {
    // prev_at_ is not moved here, so frequent calls cannot put off the next sample: after one at 0
    // ms, calls at 100 and 200 ms reuse its figure and one at 300 ms measures again.
    if (now - prev_at_ < 250ms) return last_;
    auto cur = probes_.system_times();
    // The old sample stays, so the next good reading covers the longer interval.
    if (!cur) return last_;
    if (auto load = LoadBetween(prev_, *cur)) last_ = *load;
    last_ = Clamp(last_);
    prev_at_ = now;
    prev_ = *cur;
    return last_;
  }
  auto first = probes_.system_times();
  probes_.sleep(30ms);
  auto second = probes_.system_times();
  // have_prev_ is still false, so the next call starts over with two readings.
  if (!first || !second) return last_;
  if (auto load = LoadBetween(*first, *second)) last_ = Clamp(*load);
  have_prev_ = true;
  // Read again, because `now` was taken before the wait.
  prev_at_ = probes_.clock->Now();
  prev_ = *second;
  return last_;
}

HostMetricsResponse HostMetricsCollector::Collect() {
  HostMetricsResponse m;
  Stats mem = probes_.memory();
  m.MemPercent = mem.UsedPercent;
  m.TotalMemMB = mem.TotalMB;
  m.UsedMemMB = mem.UsedMB;
  if (auto disk = probes_.disk(); disk && disk->total > 0) {
    // The cap keeps the unsigned subtraction from wrapping if free exceeds total.
    uint64_t used = disk->total - std::min(disk->free, disk->total);
    m.TotalDiskGB = static_cast<double>(disk->total) / kGB;
    m.UsedDiskGB = static_cast<double>(used) / kGB;
    // Full is measured against what can still be written, as df's "Use%" does, so the panel's
    // figure and the df line of the services page say the same of one disk (reserved blocks
    // would otherwise make a disk look emptier than it is to the programs on it).
    uint64_t avail = disk->avail > 0 || disk->free == 0 ? disk->avail : disk->free;
    // With 252 GB in total, 228 free and 72 writable, used is 24 and usable 96, so the disk is 25
    // % full. The cap keeps usable within the total.
    uint64_t usable = used + std::min(avail, disk->total - used);
    m.DiskPercent = usable > 0 ? static_cast<double>(used) / static_cast<double>(usable) * 100 : 0;
  }
  if (auto up = probes_.uptime_seconds()) m.UptimeSeconds = *up;
  m.CPUPercent = sampleWindowsCPU();
  std::tie(m.ServerTime, m.Timezone) = getFormattedTime(probes_.clock->Now());
  // Comes last, as it reads the fields set above.
  m.WinMetric = formatWinMetricString(m);
  return m;
}

Result<HostMetricsResponse> CollectPlatformHostMetrics() {
  // One collector for the process, so calls share the previous sample instead of each waiting 30
  // ms. It is never deleted, so it stays valid during exit.
  static HostMetricsCollector* collector = new HostMetricsCollector(HostProbes::System());
  return collector->Collect();
}

std::pair<std::string, std::string> getFormattedTime(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  // The reentrant form, since localtime's shared buffer could be overwritten by another thread.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return {buf, tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

std::string formatWinMetricString(const HostMetricsResponse& m) {
  // "%.0f" rounds to whole percents: 12.6 becomes 13.
  return Sprintf("WIN_METRIC:CPU:%.0f|MEM:%.0f|DISK:%.0f|TIME:%s %s|UP:%d", m.CPUPercent,
                 m.MemPercent, m.DiskPercent, m.ServerTime, m.Timezone, m.UptimeSeconds);
}

}  // namespace vl::sysmem
