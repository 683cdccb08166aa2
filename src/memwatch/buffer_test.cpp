#include <gtest/gtest.h>

#include "memwatch/internal.h"
#include "memwatch/test_support.h"

namespace vl::memwatch {
namespace {

using namespace std::chrono_literals;
using testing::Reading;
using testing::Rig;

TEST(Buffer, SkipsUnusableReadingsAndCapsSeries) {
  buffer b(3600000, 2);
  b.addMem(1, 1000, {Reading("", 10), Reading("a", -1), Reading("b", NAN)});
  EXPECT_TRUE(b.series().empty());
  ASSERT_EQ(b.mem().size(), 1u);  // the row is kept even so
  b.addMem(2, 2000, {Reading("a", 1), Reading("b", 2), Reading("c", 3)});
  EXPECT_EQ(b.series().size(), 2u);
  EXPECT_TRUE(b.truncated());
  b.addMem(3, 3000, {Reading("a", 5)});
  EXPECT_EQ(b.mem().back().mem[0], 5.0f);
}

TEST(Buffer, GoneAtTheThirdMissAndBack) {
  buffer b(3600000, 10);
  b.addMem(1, 1000, {Reading("a", 1), Reading("b", 1)});
  b.addMem(2, 2000, {Reading("a", 1)});
  b.addMem(3, 3000, {Reading("a", 1)});
  EXPECT_FALSE(b.find("b")->gone);
  EXPECT_EQ(b.find("b")->rev, 1u);
  b.addMem(4, 4000, {Reading("a", 1)});
  EXPECT_TRUE(b.find("b")->gone);
  EXPECT_EQ(b.find("b")->rev, 4u);
  b.addMem(5, 5000, {Reading("a", 1), Reading("b", 1)});
  EXPECT_FALSE(b.find("b")->gone);
  EXPECT_EQ(b.find("b")->rev, 5u);
  // Same description: no change; any changed field bumps the revision.
  b.addMem(6, 6000, {Reading("a", 1), Reading("b", 1)});
  EXPECT_EQ(b.find("b")->rev, 5u);
  MemReading changed = Reading("b", 1);
  changed.Meta.JVM.Code = "no-jvm";
  b.addMem(7, 7000, {Reading("a", 1), changed});
  EXPECT_EQ(b.find("b")->rev, 7u);
}

TEST(Buffer, EvictionWaitsFor256StaleRowsOrFivePercent) {
  struct tc {
    int rows, stale;
    size_t left;
  };
  for (const tc& c :
       std::vector<tc>{{10000, 255, 10000}, {10000, 256, 9744}, {100, 10, 90}, {100, 4, 100}}) {
    buffer b(1000, 10);
    for (int i = 0; i < c.rows; ++i) b.addMem(i + 1, i < c.stale ? 0 : 5000, {Reading("a", 1)});
    b.evict(5000);
    EXPECT_EQ(b.mem().size(), c.left) << c.rows << "/" << c.stale;
  }
}

TEST(Buffer, WindowsIncludeTheirEnds) {
  buffer b(3600000, 10);
  for (int i = 1; i <= 5; ++i) b.addMem(i, i * 1000, {Reading("a", i)});
  EXPECT_EQ(b.memWindow(2000, 4000).size(), 3u);
  EXPECT_TRUE(b.memWindow(6000, 9000).empty());
  EXPECT_TRUE(b.memWindow(0, 999).empty());
  EXPECT_EQ(b.memSince(3).size(), 2u);
}

TEST(Buffer, DecimationBuckets) {
  std::vector<memRow> rows;
  for (int i = 0; i < 10; ++i) {
    memRow r{.seq = static_cast<uint64_t>(i + 1), .t = i * 1000, .mem = {float(i), kMissing}};
    rows.push_back(r);
  }
  for (int budget : {0, 10, 11}) {
    auto [same, width] = decimateMem(rows, 2, budget);
    EXPECT_EQ(same.size(), 10u);
    EXPECT_EQ(width, 0);
  }
  auto [out, width] = decimateMem(rows, 2, 3);
  ASSERT_EQ(out.size(), 3u);  // buckets of 4, 4 and 2
  EXPECT_EQ(out[0].t, 0);
  EXPECT_EQ(out[0].seq, 4u);
  EXPECT_EQ(out[0].mem[0], 3.0f);
  EXPECT_EQ(out[2].t, 8000);
  EXPECT_EQ(out[2].mem[0], 9.0f);
  EXPECT_TRUE(std::isnan(out[1].mem[1]));
  EXPECT_EQ(width, 3000);
  EXPECT_TRUE(out[0].cpu.empty());
}

TEST(Buffer, PointsOrderAndHeapValues) {
  buffer b(3600000, 10);
  b.addMem(1, 1000, {Reading("a", 100.25)});
  EXPECT_FALSE(b.addHeap(2, 1000, {HeapReading{.Key = "unknown", .UsedMB = 5}}));
  EXPECT_TRUE(b.addHeap(2, 1000, {HeapReading{.Key = "a", .UsedMB = 50, .MaxMB = 256}}));
  auto pts = b.points(b.mem(), b.heap());
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(json::Marshal(pts[0]), R"({"t":1000,"mem":{"a":100.3}})");
  EXPECT_EQ(json::Marshal(pts[1]), R"({"t":1000,"heap":{"a":{"used":50,"max":256}}})");
}

TEST(Reads, CursorValidity) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  rig.sampler->Push(Sample<MemReading>{{Reading("a", 1)}, {}});
  s->SampleNow(Context::Background());
  Batch first = s->Since("", 0);
  EXPECT_TRUE(first.reset);
  Batch again = s->Since(first.cursor, 0);
  EXPECT_FALSE(again.reset);
  EXPECT_TRUE(again.points.empty() && again.series.empty() && again.markers.empty());
  EXPECT_EQ(again.cursor, first.cursor);
  EXPECT_EQ(json::ToValue(again).as_object().count("removed"), 0u);

  const std::string start = base36(static_cast<uint64_t>(UnixMillis(testing::T0())));
  for (const std::string& bad :
       {"mw1." + start + ".2", "mw1." + start, "mw1." + start + ".1.1", "mw2." + start + ".1",
        "mw1." + start + ".!", "mw1." + base36(1) + ".1", std::string("garbage")}) {
    EXPECT_TRUE(s->Since(bad, 0).reset) << bad;
  }
  EXPECT_FALSE(s->Since("mw1." + start + ".0", 0).reset);
  EXPECT_FALSE(s->Since("mw1." + start + ".1", 0).reset);
}

TEST(Reads, ResetAfterForgottenRemovals) {
  Rig rig;
  auto s = rig.Make(Config{.MarkerCap = 2000});
  Batch old = s->Since("", 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) ids.push_back(s->Mark({.Kind = "manual", .Label = "x"}).ID);
  for (const auto& id : ids) s->Remove([&](const Marker& m) { return m.ID == id; });
  Batch b = s->Since(old.cursor, 0);
  EXPECT_TRUE(b.reset);
  EXPECT_EQ(b.removed.size(), 1000u);
  EXPECT_EQ(b.removed.front(), ids[1]);
  Batch after = s->Since(b.cursor, 0);
  EXPECT_FALSE(after.reset);
  s->Remove([&](const Marker&) { return true; });
}

TEST(Reads, ResetDecimatesToTheBudget) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  rig.sampler->Push(Sample<MemReading>{{Reading("a", 1)}, {}}, 1s);
  for (int i = 0; i < 10; ++i) s->SampleNow(Context::Background());
  Batch b = s->Since("", 3);
  EXPECT_EQ(b.points.size(), 3u);
  EXPECT_TRUE(b.status.Decimated);
  EXPECT_EQ(b.status.BucketSec, 3);
  Batch whole = s->Since("", 0);
  EXPECT_EQ(whole.points.size(), 10u);
  EXPECT_FALSE(whole.status.Decimated);
  Batch inc = s->Since(whole.cursor, 3);
  EXPECT_FALSE(inc.reset);
}

TEST(Reads, SummaryRangeOnAStoppedRecording) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  const int64_t start = rig.NowMs();
  rig.clock.Advance(5s);
  rig.sampler->Push(Sample<MemReading>{{Reading("a", 100)}, {}});
  s->SampleNow(Context::Background());
  rig.clock.Advance(5s);
  s->SampleNow(Context::Background());
  s->Stop("user");
  rig.clock.Advance(1h);
  Summary sum = s->GetSummary(0, 0, 0, 6);
  EXPECT_EQ(sum.From, start + 5000);
  EXPECT_EQ(sum.To, start + 10000);
  EXPECT_EQ(sum.BaselineAt, start + 5000);
  auto [series, wsum] = s->Window(0, 0);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Mem.size(), 2u);
}

}  // namespace
}  // namespace vl::memwatch
