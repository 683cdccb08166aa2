/*
 * Pins the charts, the page helpers and the target watcher to exact output. The chart functions
 * return their SVG as one string, so the tests look for literal fragments in it, or count them,
 * and coordinates and attribute order are part of what is checked. The watcher tests feed it
 * readings from lambdas that count their calls, then follow the results through the stats, the
 * JSON and the report section. One of them runs on a fake clock moved by hand, so its seconds are
 * exact and nothing waits.
 */
#include "loadgen/charts.h"

#include <gtest/gtest.h>

#include "loadgen/fixtures_test.h"
#include "loadgen/page.h"
#include "loadgen/watcher.h"

namespace vl::loadgen {
namespace {

size_t count(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) n++;
  return n;
}

TEST(Charts, ScalesAndFormats) {
  // Tops step up to the next round value: 501 goes to 750, not to 1000, while an exact fit such as
  // 1000 or 0.02 stays put. Zero and negative input give 0.
  struct N {
    double x, want;
  } tops[] = {{480, 500}, {501, 750}, {12, 15}, {1000, 1000}, {0.02, 0.02}, {0, 0}, {-1, 0}};
  for (const auto& t : tops) EXPECT_DOUBLE_EQ(niceMax(t.x), t.want) << t.x;
  // A fraction survives in 2.5 but not in 37.5, which rounds to 38. Negative input prints as 0.
  struct F {
    double x;
    const char* want;
  } nums[] = {{2.5, "2.5"}, {7, "7"},          {37.5, "38"}, {1500, "1.5k"},
              {2000, "2k"}, {2500000, "2.5M"}, {0, "0"},     {-3, "0"}};
  for (const auto& n : nums) EXPECT_EQ(fmtNum(n.x), n.want) << n.x;
  EXPECT_EQ(fmtHMSInt(0), "0:00");
  EXPECT_EQ(fmtHMSInt(75), "1:15");
  // 3725 = 1 * 3600 + 2 * 60 + 5; with hours in front, minutes are padded to two digits.
  EXPECT_EQ(fmtHMSInt(3725), "1:02:05");
  EXPECT_EQ(trimFloat(3.0), "3");
  EXPECT_EQ(trimFloat(0.04), "0");
}

TEST(Charts, LineChart) {
  EXPECT_EQ(lineChart("t", "u", "", {}, {{"a", "#fff", {}, false, false}}), "");
  // The only series has one value for two x values, so it is left out and nothing remains to draw.
  EXPECT_EQ(lineChart("t", "u", "", {0, 1}, {{"a", "#fff", {1}, false, false}}), "");
  // A single sample at second 0 still gets an axis up to 0:01, so the time range has some width;
  // the point sits on the left edge, x = 62.
  std::string one = lineChart("t", "u", "", {0}, {{"a", "#fff", {3}, false, false}});
  EXPECT_NE(one.find(">0:00</text>"), std::string::npos);
  EXPECT_NE(one.find(">0:01</text>"), std::string::npos);
  EXPECT_NE(one.find("points=\"62.0,"), std::string::npos);
  EXPECT_EQ(count(one, "text-anchor=\"start\""), 0u);  // no right scale
  // With nothing but zeros the lines lie on the baseline, y = 246, from x = 62 to 882. The second
  // series asks for the right scale, but its maximum is 0, so no right labels appear, and all five
  // left labels read 0.
  std::string zeros =
      lineChart("t", "u", "r", {0, 1},
                {{"a", "#fff", {0, 0}, false, false}, {"b", "#000", {0, 0}, false, true}});
  EXPECT_EQ(count(zeros, "text-anchor=\"start\""), 0u);
  EXPECT_NE(zeros.find("points=\"62.0,246.0 882.0,246.0\""), std::string::npos);
  EXPECT_EQ(count(zeros, "text-anchor=\"end\">0</text>"), 5u);
  std::vector<int64_t> xs;
  std::vector<double> v;
  for (int i = 0; i <= 600; i++) {
    xs.push_back(i);
    v.push_back(i);
  }
  std::string ten =
      lineChart("t", "u", "r", xs, {{"a", "#fff", v, true, false}, {"b", "#000", v, false, true}});
  // The 601 x values share seven time labels, the last at 10:00; the five values of the chart
  // further down get one each.
  EXPECT_EQ(count(ten, "text-anchor=\"middle\""), 7u);
  EXPECT_NE(ten.find(">10:00</text>"), std::string::npos);
  EXPECT_EQ(count(ten, "text-anchor=\"start\""), 5u);
  // The filled area opens with its corner on the baseline. The first data point has the value 0 at
  // second 0, so the same coordinates come twice.
  EXPECT_NE(ten.find("<polygon class=\"area\" fill=\"#fff\" points=\"62.0,246.0 62.0,246.0 "),
            std::string::npos);
  EXPECT_NE(ten.find("<i style=\"background:#000\"></i>b <em>(r)</em>"), std::string::npos);
  std::string four = lineChart("t", "u", "", {0, 1, 2, 3, 4}, {{"a", "#f", {1, 2, 3, 4, 5}}});
  EXPECT_EQ(count(four, "text-anchor=\"middle\""), 5u);
}

TEST(Charts, BarAndPercentileCharts) {
  // Counts that are all zero draw nothing, just as an empty list would not be worth a chart.
  EXPECT_EQ(barChart("t", {}, {0, 0}, "#a"), "");
  std::vector<int64_t> counts(30, 1);
  counts[5] = 0;
  std::vector<std::string> labels;
  for (int i = 0; i < 30; i++) labels.push_back(std::to_string(i) + " ms");
  std::string bars = barChart("t <&>", labels, counts, "#a78bfa");
  EXPECT_EQ(count(bars, "<rect class=\"bar\""), 30u);
  EXPECT_EQ(count(bars, "text-anchor=\"middle\""), 10u);  // bars 0, 3, ... 27
  // An empty bucket keeps its bar at height 0, and with it the tooltip; that is why all 30 bars
  // are counted above.
  EXPECT_NE(bars.find("height=\"0.0\"><title>5 ms: 0 samples</title>"), std::string::npos);
  EXPECT_NE(bars.find("<figcaption>t &lt;&amp;&gt;</figcaption>"), std::string::npos);
  EXPECT_NE(bars.find("aria-label=\"t &lt;&amp;&gt;\""), std::string::npos);
  std::string seven =
      barChart("t", {"a", "b", "c", "d", "e", "f", "<g>"}, {1, 2, 3, 4, 5, 6, 7}, "#a");
  // Seven bars are few enough for each to carry its label, unlike the 30 above.
  EXPECT_EQ(count(seven, "text-anchor=\"middle\""), 7u);
  EXPECT_NE(seven.find(">&lt;g&gt;</text>"), std::string::npos);

  Aggregate empty("e", 1);
  EXPECT_EQ(percentileChart("p", empty, "#38bdf8"), "");
  Aggregate a("a", 1);
  for (int i = 1; i <= 100; i++) a.Add(testfix::sample(testfix::kStart, i, "a"), 500);
  std::string p = percentileChart("p", a, "#38bdf8");
  EXPECT_NE(p.find(">90%</text>"), std::string::npos);
  // With 100 samples the axis has 90% but leaves out 99.9%, and six labels remain.
  EXPECT_EQ(p.find(">99.9%</text>"), std::string::npos);
  EXPECT_EQ(count(p, "text-anchor=\"middle\""), 6u);
  EXPECT_NE(p.find("points=\"62.0,246.0 62.0,"), std::string::npos);
}

TEST(Page, FormatsAndTiles) {
  EXPECT_EQ(fmtInt(999), "999");
  EXPECT_EQ(fmtInt(1234), "1,234");
  EXPECT_EQ(fmtInt(1234567), "1,234,567");
  EXPECT_EQ(fmtInt(-1234), "-1,234");
  // The number of decimals is chosen before rounding: 9.96 is below 10, so it keeps one and prints
  // 10.0, while 10.4 loses its fraction. fmtDur does the same with 59.96, which stays in seconds
  // as 60.0s.
  EXPECT_EQ(fmtMs(9.96), "10.0");
  EXPECT_EQ(fmtMs(10.4), "10");
  EXPECT_EQ(fmtMs(0), "0.0");
  EXPECT_EQ(fmtDur(59.96), "60.0s");
  EXPECT_EQ(fmtDur(61.5), "1m 1s");
  EXPECT_EQ(fmtDur(3725), "1h 2m 5s");
  // Label and note are escaped, but the value goes in as markup, so that a caller can put a small
  // unit inside it.
  EXPECT_EQ(tile("a<b", "1<small>ms</small>", "n&", ""),
            "<div class=\"tile\"><span class=\"tlabel\">a&lt;b</span><span "
            "class=\"tvalue\">1<small>ms</small></span><span class=\"tnote\">n&amp;</span></div>");
  EXPECT_NE(tile("a", "1", "n", "bad").find("class=\"tile bad\""), std::string::npos);
  EXPECT_EQ(esc("&'<>\""), "&amp;&#39;&lt;&gt;&#34;");
  EXPECT_EQ(fmtReportDate(testfix::kStart), "1 Jan 2026 00:00:00 UTC");
  std::string head = pageHead("a & b");
  EXPECT_TRUE(head.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_NE(head.find("<title>a &amp; b</title>"), std::string::npos);
  EXPECT_NE(head.find("prefers-color-scheme:dark"), std::string::npos);
  EXPECT_NE(head.find("@media print"), std::string::npos);
}

TEST(Watcher, ReadingsAndSection) {
  FakeClock clock(testfix::kStart);
  int calls = 0;
  int ticks = 0;
  // Readings fall at 0, 2.7 and 5.4 s, and the second one fails. The two kept have a CPU of 10 and
  // 30, hence a peak of 30 and an average of 20.
  targetWatcher w(
      [&](const Context& ctx) -> vl::Result<TargetReading> {
        calls++;
        // Each reading gets a deadline of its own, although the contexts given to run have none.
        EXPECT_TRUE(ctx.Deadline());
        if (calls == 2) return vl::Fail(std::string(300, 'x'));
        TargetReading r;
        r.CPU = calls * 10.0;
        return r;
      },
      std::chrono::seconds(2), testfix::kStart, "env", clock,
      [&](const Context&, Duration d) {
        // The extra 700 ms stand for a late tick: seconds must come from the clock, not from ticks
        // times the interval. The third tick returns false, which ends the loop after three
        // readings.
        clock.Advance(d + std::chrono::milliseconds(700));
        return ++ticks < 3;
      });
  w.run(Context::Background(), Context::Background());
  TargetStats st = w.stats();
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(st.Points.size(), 2u);
  EXPECT_EQ(st.Points[1].Sec, 5);  // 2 ticks of 2.7 s, fractions cut off
  EXPECT_EQ(st.Failed, 1);
  // The error text of 300 characters is cut to 200, plus an ellipsis.
  EXPECT_EQ(st.LastError, std::string(200, 'x') + "\u2026");
  EXPECT_EQ(st.PeakCPU, 30);
  EXPECT_EQ(st.AvgCPU, 20);
  // No reading set a memory figure, so the peak stays unset instead of 0: the JSON omits it, the
  // tile shows a dash and the chart has no memory line.
  EXPECT_FALSE(st.PeakMem);
  EXPECT_EQ(json::Marshal(st).find("peakMem"), std::string::npos);
  std::string out;
  writeTargetSection(out, st);
  EXPECT_NE(out.find("<span class=\"tlabel\">Peak memory</span><span class=\"tvalue\">\u2014"),
            std::string::npos);
  EXPECT_EQ(out.find("memory %"), std::string::npos);
  EXPECT_NE(out.find("CPU %"), std::string::npos);
  EXPECT_EQ(out.find("Peak load"), std::string::npos);

  // One point makes no line, so the section keeps its tiles and drops the figure.
  TargetStats one = st;
  one.Points.resize(1);
  std::string single;
  writeTargetSection(single, one);
  EXPECT_EQ(single.find("<figure"), std::string::npos);
  EXPECT_NE(single.find("Peak CPU"), std::string::npos);

  targetWatcher dead(
      [](const Context&) -> vl::Result<TargetReading> {
        return vl::Fail("this panel cannot read that environment's host");
      },
      std::chrono::seconds(5), testfix::kStart, "e<1>", clock);
  dead.take(Context::Background());
  dead.take(Context::Background());
  TargetStats ds = dead.stats();
  // Without a successful reading the points are null and the CPU and memory figures are absent;
  // the JSON writer escapes the angle brackets of the name.
  EXPECT_EQ(json::Marshal(ds),
            R"({"environment":"e\u003c1\u003e","intervalSec":5,"points":null,"failed":2,)"
            R"("lastError":"this panel cannot read that environment's host"})");
  std::string warn;
  writeTargetSection(warn, ds);
  EXPECT_EQ(warn,
            "<section class=\"wrap\"><h2>Target environment \u2014 e&lt;1&gt;</h2><p "
            "class=\"warn\">No reading of the target could be taken: this panel cannot read that "
            "environment&#39;s host.</p></section>");
  std::string nothing;
  writeTargetSection(nothing, std::nullopt);
  EXPECT_TRUE(nothing.empty());
}

TEST(Watcher, StopEndsTheLoop) {
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  // The second reading cancels the stop context while the first context given to run stays live,
  // so the loop has to watch stop itself. No third reading may follow.
  targetWatcher w(
      [&](const Context&) -> vl::Result<TargetReading> {
        if (++calls == 2) cancel();
        return TargetReading{};
      },
      std::chrono::milliseconds(1), testfix::kStart, "e");
  w.run(Context::Background(), stop);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vl::loadgen
