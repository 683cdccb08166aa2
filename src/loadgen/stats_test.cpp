#include "loadgen/stats.h"

#include <gtest/gtest.h>

#include "loadgen/fixtures_test.h"
#include "loadgen/report.h"

namespace vl::loadgen {
namespace {

using testfix::kStart;
using testfix::sample;

Suite normalised(std::string_view text) {
  Suite s = json::Unmarshal<Suite>(text).value();
  Normalize(s);
  EXPECT_TRUE(Validate(s));
  return s;
}

TEST(Aggregate, PercentilesAreNearestRank) {
  Aggregate a("x", 1);
  for (int v : {7, 3, 10, 1, 5, 9, 2, 8, 6, 4}) a.Add(sample(kStart, v, "x"), 500);
  struct P {
    double p, want;
  } ps[] = {{50, 5}, {90, 9}, {95, 10}, {0, 1}, {100, 10}, {99, 10}, {10, 1}, {11, 2}};
  for (const auto& p : ps) EXPECT_EQ(a.Percentile(p.p), p.want) << p.p;
  Aggregate empty("e", 1);
  EXPECT_EQ(empty.Percentile(50), 0);
}

TEST(Aggregate, SingleSamples) {
  Aggregate zero("z", 1);
  zero.Add(sample(kStart, 0, "z"), 500);
  EXPECT_DOUBLE_EQ(zero.DurationSec(), 0.001);
  EXPECT_DOUBLE_EQ(zero.Throughput(), 1000);
  Aggregate one("o", 1);
  one.Add(sample(kStart, 120, "o"), 500);
  EXPECT_DOUBLE_EQ(one.Throughput(), 1 / 0.12);
  for (double p : {0.0, 50.0, 99.0, 100.0}) EXPECT_EQ(one.Percentile(p), 120);
  EXPECT_EQ(one.StdDevMs(), 0);
}

TEST(Aggregate, ReservoirStaysBoundedWhileFiguresStayExact) {
  Aggregate a("r", 99);
  for (size_t i = 0; i < kReservoirSize; i++) a.Add(sample(kStart, 10, "r"), 500);
  a.Add(sample(kStart, 5000, "r"), 500);
  EXPECT_EQ(a.reservoir().size(), kReservoirSize);
  EXPECT_EQ(a.Count, static_cast<int64_t>(kReservoirSize) + 1);
  EXPECT_EQ(a.MaxMs, 5000);
  EXPECT_EQ(a.MinMs, 10);
  EXPECT_DOUBLE_EQ(a.AvgMs(), (10.0 * kReservoirSize + 5000) / (kReservoirSize + 1));
}

TEST(Aggregate, FailureKeysAreCapped) {
  Aggregate a("f", 1);
  for (int i = 0; i < 1000; i++) {
    a.Add(sample(kStart, 1, "f", "500", false, "failure " + std::to_string(i)), 500);
  }
  a.Add(sample(kStart, 1, "f", "500", false, "failure 5"), 500);
  a.Add(sample(kStart, 1, "f", "500", false, "failure new"), 500);
  Sample bare = sample(kStart, 1, "f", "500", false);
  bare.Message = "";
  EXPECT_EQ(a.Failures.size(), 1000u);
  EXPECT_EQ(a.Failures["failure 998"], 1);
  EXPECT_EQ(a.Failures.count("failure 999"), 0u);
  EXPECT_EQ(a.Failures["other failures"], 2);
  EXPECT_EQ(a.Failures["failure 5"], 2);
  auto top = a.TopFailures(3);
  EXPECT_EQ(top,
            (std::vector<FailureCount>{{"failure 5", 2}, {"other failures", 2}, {"failure 0", 1}}));
  Aggregate b("b", 1);
  b.Add(bare, 500);
  EXPECT_EQ(b.Failures["unknown failure"], 1);
}

TEST(Aggregate, Apdex) {
  Aggregate a("a", 1);
  a.Add(sample(kStart, 500, "a"), 500);              // satisfied at exactly T
  a.Add(sample(kStart, 2000, "a"), 500);             // tolerated at exactly 4T
  a.Add(sample(kStart, 2001, "a"), 500);             // frustrated
  a.Add(sample(kStart, 1, "a", "500", false), 500);  // a failure counts as neither
  EXPECT_EQ(a.Satisfied, 1);
  EXPECT_EQ(a.Tolerated, 1);
  EXPECT_DOUBLE_EQ(a.Apdex(), 1.5 / 4);
  EXPECT_EQ(apdexRating(a.Apdex()), "Unacceptable");
  EXPECT_EQ(apdexRating(0.94), "Excellent");
  EXPECT_EQ(apdexRating(0.85), "Good");
  EXPECT_EQ(apdexRating(0.7), "Fair");
  EXPECT_EQ(apdexRating(0.5), "Poor");
}

TEST(Collector, SeriesAndHistogram) {
  FakeClock clock(kStart);
  Collector c(kStart, 500, clock);
  c.Add(sample(kStart - std::chrono::seconds(3), 10, "a"));  // before the start: second 0
  c.Add(sample(kStart + std::chrono::milliseconds(2500), 30, "b", "500", false, "x", 4));
  auto series = c.Series();
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].throughput, 1);
  EXPECT_EQ(series[1].sec, 1);
  EXPECT_EQ(series[1].throughput, 0);
  EXPECT_EQ(series[2].errorRate, 1);
  EXPECT_EQ(series[2].threads, 4);
  EXPECT_EQ(series[2].p95Ms, 30);
  EXPECT_DOUBLE_EQ(series[2].recvKBps, 2);
  EXPECT_TRUE(c.SeriesFrom(3).empty());
  EXPECT_EQ(c.SeriesFrom(2).size(), 1u);
  EXPECT_EQ(c.SortedLabels()[0]->Label, "a");

  Collector h(kStart, 500, clock);
  for (int i = 0; i < 100; i++) h.Add(sample(kStart, i < 99 ? 100 : 730, "h"));
  h.Add(sample(kStart, 730, "h"));
  auto [counts, width] = h.Histogram(30);
  EXPECT_EQ(h.Total.Percentile(99), 730);
  EXPECT_EQ(width, 50);
  ASSERT_EQ(counts.size(), 30u);
  EXPECT_EQ(counts[2], 99);
  EXPECT_EQ(counts[14], 2);

  Collector zeros(kStart, 500, clock);
  zeros.Add(sample(kStart, 0, "z"));
  EXPECT_TRUE(zeros.Histogram(30).first.empty());
  EXPECT_EQ(niceWidth(24.33), 50);
  EXPECT_EQ(niceWidth(0), 1);
  EXPECT_EQ(niceWidth(10), 10);
  EXPECT_EQ(niceWidth(1.5), 2);
}

TEST(Truncate, CountsCodePoints) {
  EXPECT_EQ(truncate("  abcdef  ", 3), "abc\u2026");
  EXPECT_EQ(truncate("  abc ", 3), "abc");
  EXPECT_EQ(truncate("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

TEST(LiveTiming, DrainsAndResets) {
  liveTiming t;
  EXPECT_EQ(t.drain().mean, 0);
  t.add(10);
  t.add(30);
  auto d = t.drain();
  EXPECT_EQ(d.mean, 20);
  EXPECT_EQ(d.min, 10);
  EXPECT_EQ(d.max, 30);
  EXPECT_EQ(t.drain().max, 0);
}

TEST(Statistics, EmptyRunFile) {
  Suite s = normalised(R"({"name":"Empty","steps":[{"url":"http://x"}]})");
  FakeClock clock(kStart);
  Collector c(kStart, s.Load.ApdexToleratedMs, clock);
  Result r{kStart, kStart + std::chrono::seconds(1), 0, 0, true, 0, {}, 0, {}};
  Statistics st = BuildStatistics(c, s, r, "", std::nullopt, std::nullopt);
  std::string text = EncodeStatistics(st).value();
  EXPECT_EQ(text.find("\"series\""), std::string::npos);
  EXPECT_EQ(text.find("\"codes\""), std::string::npos);
  EXPECT_NE(text.find("\"labels\": null"), std::string::npos);
  EXPECT_NE(text.find("\"apdexRating\": \"Unacceptable\""), std::string::npos);
  EXPECT_NE(text.find("\"minMs\": 0,"), std::string::npos);
  auto back = ParseStatistics(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->labels.empty());
  EXPECT_EQ(back->total.label, "Total");
}

TEST(Statistics, ScenarioShares) {
  Suite s = normalised(R"({"scenarios":[{"name":"a","weight":3,"steps":[{"url":"http://x"}]},
      {"name":"b","weight":1,"steps":[{"url":"http://x"}]}]})");
  FakeClock clock(kStart);
  Collector c(kStart, 500, clock);
  Result r{kStart, kStart, 0, 0, true, 40, {30, 10}, 0, {}};
  Statistics st = BuildStatistics(c, s, r, "", std::nullopt, std::nullopt);
  ASSERT_EQ(st.scenarios.size(), 2u);
  EXPECT_EQ(st.scenarios[0].wantPct, 75);
  EXPECT_EQ(st.scenarios[0].sharePct, 75);
  EXPECT_EQ(st.scenarios[1].wantPct, 25);
  EXPECT_EQ(st.scenarios[1].sharePct, 25);
}

TEST(Statistics, ReaderAcceptsNullAndAbsentLists) {
  for (const char* text : {R"({"suite":"s","labels":null,"series":null,"data":null})",
                           R"({"suite":"s","target":{"environment":"e","points":null}})"}) {
    auto st = ParseStatistics(text);
    ASSERT_TRUE(st) << text;
    EXPECT_TRUE(st->labels.empty());
    EXPECT_TRUE(st->series.empty());
  }
  EXPECT_FALSE(ParseStatistics("{\"suite\": 1"));
}

TEST(Statistics, NonFiniteFigureIsNotEncoded) {
  Statistics st;
  st.total.avgMs = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeStatistics(st));
}

}  // namespace
}  // namespace vl::loadgen
