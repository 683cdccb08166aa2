#include <gtest/gtest.h>

#include "memwatch/internal.h"
#include "memwatch/test_support.h"

namespace vl::memwatch {
namespace {

using namespace std::chrono_literals;
using testing::Reading;
using testing::Rig;

std::vector<sample> series(std::vector<std::pair<int64_t, double>> pts) {
  std::vector<sample> out;
  for (auto [t, v] : pts) out.push_back({t, v});
  return out;
}

TEST(Stats, SpikeThreshold) {
  struct tc {
    double low, high;
    size_t spikes;
  };
  for (const tc& c :
       std::vector<tc>{{150, 169.9, 0}, {150, 170, 1}, {500, 549.9, 0}, {500, 550, 1}}) {
    auto got = detectSpikes(series({{0, c.low}, {10000, c.high}}), "a", "mem");
    EXPECT_EQ(got.size(), c.spikes) << c.low << "->" << c.high;
  }
}

TEST(Stats, SpikeEndsOnFallOrQuietPeak) {
  // From 150 to 300: the spike ends at the first sample at or below 290.
  auto got = detectSpikes(
      series({{0, 150}, {5000, 300}, {10000, 295}, {15000, 290}, {20000, 150}, {25000, 400}}), "a",
      "mem");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].At, 0);
  EXPECT_EQ(got[0].PeakAt, 5000);
  EXPECT_EQ(got[0].RiseMB, 150);
  EXPECT_EQ(got[0].RisePct, 100);
  EXPECT_EQ(got[0].WindowSec, 5);
  EXPECT_EQ(got[1].FromMB, 150);  // a new look-back starts at the end of the first
  // A steady climb that never gains 20 MB within 30 s opens nothing.
  std::vector<std::pair<int64_t, double>> climb;
  for (int i = 0; i < 100; ++i) climb.push_back({i * 10000, 100 + i * 5.0});
  EXPECT_TRUE(detectSpikes(series(climb), "a", "mem").empty());
  // Still rising at the end: reported with its highest value.
  auto open = detectSpikes(series({{0, 100}, {1000, 200}, {2000, 250}}), "a", "mem");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ToMB, 250);
}

TEST(Stats, BaselineTolerance) {
  // Baseline time 60 s before from; tolerance 10 s.
  const int64_t from = 100000, baseline = 40000;
  auto near = computeStat(series({{37000, 80}, {100000, 120}}), from, 200000, baseline, 10000);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->Baseline, 80);
  EXPECT_EQ(near->BaselineAt, 37000);
  auto far =
      computeStat(series({{25000, 80}, {45000, 90}, {100000, 120}}), from, 200000, baseline, 10000);
  EXPECT_EQ(far->Baseline, 90);  // the first at or after the baseline time
  auto none = computeStat(series({{100000, 0}, {160000, 5}}), from, 200000, 300000, 10000);
  EXPECT_EQ(none->Baseline, 0);  // the first in range
  EXPECT_EQ(none->DeltaPct, 0);
  EXPECT_EQ(none->SlopeMbPerMin, 5);
  auto single = computeStat(series({{100000, 7}}), from, 200000, from, 10000);
  EXPECT_EQ(single->SlopeMbPerMin, 0);
  EXPECT_EQ(single->Peak, single->Min);
  EXPECT_FALSE(computeStat(series({{1, 7}}), from, 200000, from, 10000));
}

TEST(Stats, AttributionOrder) {
  Spike sp{.At = 100000, .PeakAt = 110000};
  auto mk = [](std::string id, std::string kind, int64_t at, std::optional<int64_t> end = {}) {
    Marker m;
    m.ID = std::move(id);
    m.Kind = std::move(kind);
    m.At = at;
    m.End = end;
    m.Rev = 1;
    return m;
  };
  // A manual marker 10 s before wins over an api marker 2 s after; a threshold marker at the
  // same moment is ignored.
  EXPECT_EQ(attribute(sp, {mk("api", "api", 102000), mk("man", "manual", 90000),
                           mk("th", "threshold", 100000)}),
            "man");
  EXPECT_EQ(attribute(sp, {mk("api", "api", 102000), mk("api2", "api", 104000)}), "api");
  EXPECT_EQ(attribute(sp, {mk("old", "manual", 60000), mk("lt", "loadtest", 10000)}), "lt");
  EXPECT_EQ(attribute(sp, {mk("ended", "deploy", 10000, 50000)}), "");
  EXPECT_EQ(attribute(sp, {mk("r1", "deploy", 10000, 200000), mk("r2", "x", 20000, 150000)}), "r2");
}

TEST(Stats, SummaryMoversSkipHostsAndHeapOnlySeries) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  auto host = Reading("host", 4000, "host");
  host.Meta.LimitMB = 8000;
  rig.sampler->Push(Sample<MemReading>{{Reading("a", 100), Reading("b", 100), host}, {}}, 1s);
  s->SampleNow(Context::Background());
  rig.sampler->Push(Sample<MemReading>{{Reading("a", 150), Reading("b", 300), host}, {}}, 1s);
  s->SampleNow(Context::Background());
  s->Stop("user");
  Summary sum = s->GetSummary(0, 0, 0, 0);
  EXPECT_EQ(sum.TopMovers, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(sum.Series.size(), 3u);
  EXPECT_EQ(sum.Series[2].LimitPct, 50);
  EXPECT_EQ(sum.Series[2].Spikes, 0);
  EXPECT_EQ(sum.Spikes.size(), 2u);
  EXPECT_EQ(s->GetSummary(0, 0, 0, 1).TopMovers.size(), 1u);
  // A range without samples: empty lists, never null.
  EXPECT_EQ(json::Marshal(json::ToValue(s->GetSummary(1, 2, 1, 6)).as_object()["series"]), "[]");
}

}  // namespace
}  // namespace vl::memwatch
