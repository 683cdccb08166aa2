/*
 * Checks how two runs are compared, from one figure up to the rendered page. Small builders make
 * statistics in which only the figures under test differ, since fields left alike on both sides
 * give no regression or improvement. The tests then take the same path as a report: deltaFor
 * judges one figure, Compare gathers the rows and counts, and the writers turn the result into
 * HTML that is searched for exact fragments.
 */
#include "loadgen/compare.h"

#include <gtest/gtest.h>

#include "loadgen/fixtures_test.h"

namespace vl::loadgen {
namespace {

// Returns a reference into the compared list. A misspelt name throws, so a test fails at once
// instead of comparing the wrong figure.
const figureRow& figure(std::string_view name) {
  for (const auto& f : comparedFigures()) {
    if (f.name == name) return f;
  }
  throw std::logic_error("no figure");
}

LabelStats label(std::string name, double p95, double errorPct = 0, double throughput = 100,
                 double apdex = 0.9) {
  LabelStats s;
  s.label = std::move(name);
  s.samples = 10;
  s.p95Ms = p95;
  s.errorPct = errorPct;
  s.throughput = throughput;
  s.apdex = apdex;
  return s;
}

TEST(Compare, DeltasHonourToleranceAndFloors) {
  // A change counts only when it passes both the tolerance and the figure's own floor.
  struct Case {
    const char* figure;
    double base, current;
    bool regressed, improved;
    // Positive means worse whichever way the figure runs: throughput falling from 100 to 80 gives
    // 20, and rising to 100.4 gives -0.4. A base of 0 has no ratio, so any worsening from it is
    // 100.
    double worsePct;
  } cases[] = {
      {"p95", 200, 204, false, false, 2},  // under the 5 ms floor
      {"p95", 20, 30, true, false, 50},    // above both
      {"p95", 30, 20, false, true, -100.0 / 3},
      {"throughput", 100, 80, true, false, 20},
      {"throughput", 100, 100.4, false, false, -0.4},
      {"apdex", 0.90, 0.87, false, false, 3.3333333333333335},
      {"errorPct", 0, 1, true, false, 100},
      {"p95", 0, 10, true, false, 100},
      {"p95", 0, 0, false, false, 0},
  };
  for (const auto& c : cases) {
    LabelStats b, cu;
    // Sets just the figure under test; the rest stay at their defaults on both sides.
    auto set = [&](LabelStats& s, double v) {
      std::string f = c.figure;
      if (f == "p95") s.p95Ms = v;
      if (f == "throughput") s.throughput = v;
      if (f == "apdex") s.apdex = v;
      if (f == "errorPct") s.errorPct = v;
    };
    set(b, c.base);
    set(cu, c.current);
    MetricDelta d = deltaFor(figure(c.figure), b, cu, 10);
    EXPECT_EQ(d.Regressed, c.regressed) << c.figure << " " << c.base << "->" << c.current;
    EXPECT_EQ(d.Improved, c.improved) << c.figure << " " << c.base << "->" << c.current;
    // Compared with a margin because values such as -100 / 3 have no exact binary form.
    EXPECT_NEAR(d.WorsePct, c.worsePct, 1e-9) << c.figure << " " << c.base << "->" << c.current;
  }
}

TEST(Compare, RowsCountsAndLoadDifference) {
  Statistics base, cur;
  base.started = testfix::kStart - std::chrono::hours(1);
  cur.started = testfix::kStart;
  base.total = label("Total", 20);
  cur.total = label("Total", 30, 1);
  base.labels = {label("a", 20), label("gone", 10)};
  cur.labels = {label("new", 5), label("a", 20)};
  base.load.Users = 10;
  cur.load.Users = 20;
  base.load.DurationSec = 60;
  cur.load.DurationSec = 120;
  base.load.RpsLimit = 2.5;
  Comparison c = Compare("b", "c", 0, base, cur);
  EXPECT_EQ(c.TolerancePct, 10);
  EXPECT_EQ(c.Total.Label, "All steps");
  ASSERT_EQ(c.Total.Deltas.size(), 7u);
  EXPECT_EQ(c.Regressions, 2);  // p95 and errorPct of the total
  EXPECT_EQ(c.Improvements, 0);
  // Rows follow the current run's order, here new and a, and steps found only in the base come
  // last. A row with one side has no deltas, so it adds nothing to the counts.
  ASSERT_EQ(c.Steps.size(), 3u);
  EXPECT_EQ(c.Steps[0].Only, "current");
  EXPECT_TRUE(c.Steps[0].Deltas.empty());
  EXPECT_EQ(c.Steps[1].Label, "a");
  EXPECT_EQ(c.Steps[2].Only, "base");
  // Each part reads base to current, and a limit that is not set prints as 0.
  EXPECT_EQ(c.LoadDiffers, "users 10 \u2192 20, duration 60s \u2192 120s, rps limit 2.5 \u2192 0");

  Statistics l1, l2;
  l1.load.Loops = 3;
  l2.load.Loops = 5;
  EXPECT_EQ(Compare("a", "b", 10, l1, l2).LoadDiffers, "loops 3 \u2192 5");
  // Loop counts matter only for runs without a duration: with 60 s on both sides, 3 against 5
  // loops is no longer a difference.
  l1.load.DurationSec = l2.load.DurationSec = 60;
  EXPECT_EQ(Compare("a", "b", 10, l1, l2).LoadDiffers, "");

  // Two runs without labels: only the total row, and "steps" is null.
  Comparison empty = Compare("a", "b", 10, Statistics{}, Statistics{});
  EXPECT_EQ(empty.Regressions, 0);
  std::string text = json::Marshal(empty);
  EXPECT_NE(text.find(R"("steps":null)"), std::string::npos);
  // The field that marks a one-sided row is left out of the JSON when it is empty.
  EXPECT_EQ(text.find("\"only\""), std::string::npos);
}

TEST(Compare, TableCells) {
  Statistics base, cur;
  base.total = label("Total", 0, 0);
  cur.total = label("Total", 10, 1);
  base.labels = {label("gone", 1)};
  cur.labels = {label("new", 1)};
  Comparison c = Compare("b", "c", 10, base, cur);
  std::string out;
  // The list narrows the table to two figures, although the comparison itself holds all seven;
  // hence no p99 further down.
  writeComparisonTable(out, {"p95", "errorPct"}, c);
  // A figure that is itself a percentage changes in points: from 0 to 1 is +1.00 pts.
  EXPECT_NE(out.find("<td>+1.00 pts</td>"), std::string::npos);
  // The p95 base is 0, so a dash stands where a relative change would be.
  EXPECT_NE(out.find("<td>10 ms</td><td>\u2014</td>"), std::string::npos);
  EXPECT_NE(out.find("colspan=\"5\">only in this run</td>"), std::string::npos);
  EXPECT_NE(out.find("colspan=\"5\">only in the earlier run</td>"), std::string::npos);
  EXPECT_LT(out.find("only in this run"), out.find("only in the earlier run"));
  EXPECT_EQ(out.find(">p99<"), std::string::npos);

  // A report whose only regression is in the median says so, while its table has no median.
  Statistics m1, m2;
  m1.total.medianMs = 100;
  m2.total.medianMs = 200;
  std::string section;
  writeComparisonSection(section, Compare("b", "this run", 10, m1, m2));
  EXPECT_NE(section.find("1 figure(s) worse, 0 better."), std::string::npos);
  EXPECT_EQ(section.find("class=\"bad\">worse"), std::string::npos);
  std::string none;
  writeComparisonSection(none, std::nullopt);
  EXPECT_TRUE(none.empty());

  // Comparing a run with itself gives the page's verdict for no regressions.
  Statistics same = m1;
  std::string page = RenderComparison(Compare("b", "c", 10, same, same), same, same);
  EXPECT_NE(page.find("<strong>No regressions</strong> <span>0 figure(s) worse, 0 better, at a "
                      "10% tolerance</span>"),
            std::string::npos);
}

}  // namespace
}  // namespace vl::loadgen
