#include "sysmem/hostmetrics.h"

#include <gtest/gtest.h>

namespace vl::sysmem {
namespace {

using namespace std::chrono_literals;

// Probes whose readings the test sets; the first-sample wait moves the fake clock.
struct Fake {
  FakeClock clock{ParseRFC3339("2025-03-01T09:30:00Z").value()};
  std::vector<SystemTimes> times;  // handed out in order, the last one repeated
  size_t next = 0;
  std::vector<Duration> slept;
  Result<DiskSpace> disk = DiskSpace{};
  Result<uint64_t> uptime = uint64_t{86400};
  Stats mem;

  HostProbes Probes() {
    HostProbes p;
    p.system_times = [this]() -> Result<SystemTimes> {
      if (times.empty()) return Fail("no counters");
      SystemTimes t = times[std::min(next, times.size() - 1)];
      next++;
      return t;
    };
    p.disk = [this] { return disk; };
    p.uptime_seconds = [this] { return uptime; };
    p.memory = [this] { return mem; };
    p.sleep = [this](Duration d) {
      slept.push_back(d);
      clock.Advance(d);
    };
    p.clock = &clock;
    return p;
  }
};

// idle, kernel (with idle), user
SystemTimes T(uint64_t idle, uint64_t kernel, uint64_t user) { return {idle, kernel, user}; }

TEST(HostMetrics, ProcessorLoadIsMeasuredBetweenCalls) {
  Fake f;
  f.times = {T(0, 0, 0), T(75, 100, 0), T(95, 150, 50), T(95, 150, 50)};
  HostMetricsCollector c(f.Probes());
  // First call: two readings 30 ms apart.
  EXPECT_DOUBLE_EQ(c.sampleWindowsCPU(), 25);
  EXPECT_EQ(f.slept, std::vector<Duration>{30ms});
  // 100 ms later: the same figure, no reading taken.
  f.clock.Advance(100ms);
  EXPECT_DOUBLE_EQ(c.sampleWindowsCPU(), 25);
  EXPECT_EQ(f.next, 2u);
  // 300 ms later: measured over the interval since the last sample (20 idle of 100).
  f.clock.Advance(300ms);
  EXPECT_DOUBLE_EQ(c.sampleWindowsCPU(), 80);
  // Counters that did not move repeat the last load.
  f.clock.Advance(300ms);
  EXPECT_DOUBLE_EQ(c.sampleWindowsCPU(), 80);
  EXPECT_EQ(f.next, 4u);
}

TEST(HostMetrics, FiguresAndTheirOneLineForm) {
  Fake f;
  f.times = {T(0, 0, 0), T(874, 1000, 0)};  // 12.6 %
  f.disk = DiskSpace{500ULL << 30, 125ULL << 30};
  f.mem.UsedPercent = 40.04;
  f.mem.TotalMB = 8192;
  f.mem.UsedMB = 3280.1;
  HostMetricsCollector c(f.Probes());
  HostMetricsResponse m = c.Collect();
  EXPECT_DOUBLE_EQ(m.TotalDiskGB, 500);
  EXPECT_DOUBLE_EQ(m.UsedDiskGB, 375);
  EXPECT_DOUBLE_EQ(m.DiskPercent, 75);
  EXPECT_DOUBLE_EQ(m.MemPercent, 40.04);
  EXPECT_DOUBLE_EQ(m.TotalMemMB, 8192);
  EXPECT_DOUBLE_EQ(m.UsedMemMB, 3280.1);
  EXPECT_NEAR(m.CPUPercent, 12.6, 1e-9);
  EXPECT_EQ(m.UptimeSeconds, 86400u);
  auto [local, zone] = getFormattedTime(f.clock.Now());
  EXPECT_EQ(m.ServerTime, local);
  EXPECT_EQ(m.ServerTime.size(), 19u);
  EXPECT_EQ(m.Timezone, zone);
  EXPECT_EQ(m.WinMetric,
            "WIN_METRIC:CPU:13|MEM:40|DISK:75|TIME:" + local + " " + zone + "|UP:86400");
  std::string j = json::Marshal(m);
  EXPECT_TRUE(j.starts_with(R"({"cpuPercent":12.6)")) << j;
  EXPECT_NE(j.find(R"("uptimeSeconds":86400,"serverTime":")"), std::string::npos) << j;
}

TEST(HostMetrics, UnreadableFiguresStayZero) {
  Fake f;
  f.disk = Fail("statvfs /: permission denied");
  f.uptime = Fail("no uptime");
  HostMetricsCollector c(f.Probes());
  HostMetricsResponse m = c.Collect();
  EXPECT_EQ(m.TotalDiskGB, 0);
  EXPECT_EQ(m.DiskPercent, 0);
  EXPECT_EQ(m.UptimeSeconds, 0u);
  EXPECT_EQ(m.CPUPercent, 0);
  f.disk = DiskSpace{0, 0};
  EXPECT_EQ(c.Collect().DiskPercent, 0);
}

// The share is df's "Use%": used against used plus what an ordinary program may still write,
// not against the raw size, whose reserved blocks no program can fill.
TEST(HostMetrics, DiskShareCountsOnlyWritableSpace) {
  Fake f;
  f.disk = DiskSpace{252ULL << 30, 228ULL << 30, 72ULL << 30};  // 24 GB used, 72 GB writable
  HostMetricsCollector c(f.Probes());
  HostMetricsResponse m = c.Collect();
  EXPECT_DOUBLE_EQ(m.TotalDiskGB, 252);
  EXPECT_DOUBLE_EQ(m.UsedDiskGB, 24);
  EXPECT_DOUBLE_EQ(m.DiskPercent, 25);
  f.disk = DiskSpace{100ULL << 30, 0, 0};  // full
  EXPECT_DOUBLE_EQ(c.Collect().DiskPercent, 100);
}

TEST(HostMetrics, ProcFormats) {
  auto t = ParseProcStat("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\n");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->user, 12u);
  EXPECT_EQ(t->idle, 405u);
  EXPECT_EQ(t->kernel, 30u + 6 + 7 + 8 + 405);
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\n"));
  EXPECT_EQ(ParseProcUptime("12345.67 54321.00\n").value(), 12345u);
  EXPECT_FALSE(ParseProcUptime(""));
}

TEST(HostMetrics, ThisMachine) {
  auto m = CollectPlatformHostMetrics();
  ASSERT_TRUE(m);
  EXPECT_GT(m->TotalDiskGB, 0);
  EXPECT_GT(m->TotalMemMB, 0);
  EXPECT_GT(m->UptimeSeconds, 0u);
  EXPECT_GE(m->CPUPercent, 0);
  EXPECT_LE(m->CPUPercent, 100);
  EXPECT_TRUE(m->WinMetric.starts_with("WIN_METRIC:CPU:")) << m->WinMetric;
}

}  // namespace
}  // namespace vl::sysmem
