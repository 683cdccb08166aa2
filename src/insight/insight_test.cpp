/*
 * Exercises Analyze and AppendJSON on small synthetic series. Every lays values from Ramp, Step or
 * a literal list on a time grid from kStart; a table then checks the boundary cases, and separate
 * tests look at rounding, projection, anomalies and JSON order. Expected sentences are typed out
 * here instead of being shared with the implementation, so a change of wording has to be made in
 * both places.
 */
#include "insight/insight.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/duration.h"

namespace vl::insight {
namespace {

using namespace std::chrono_literals;

// A fixed start makes the weekday, the hour and the expected JSON times the same in every run.
const Time kStart = ParseRFC3339("2025-03-03T08:00:00Z").value();  // a Monday

// Points at kStart + i * step with the given values.
std::vector<Point> Every(Duration step, std::vector<double> values) {
  // Each time is computed from the start, not from the previous point. A divided step such as 24h
  // / 19 is cut to whole nanoseconds, so the last point lies 12 ns short of the day; the rounding
  // in the report absorbs that.
  std::vector<Point> out;
  for (size_t i = 0; i < values.size(); i++)
    out.push_back({kStart + step * static_cast<int>(i), values[i]});
  return out;
}

// Ramp(20) runs from 0 to 19, and Ramp(20, 100, -1) from 100 down to 81.
std::vector<double> Ramp(int n, double from = 0, double by = 1) {
  std::vector<double> v;
  for (int i = 0; i < n; i++) v.push_back(from + by * i);
  return v;
}

// With an odd count the later level gets the extra point: Step(11, 0, 100) is five zeros and six
// hundreds.
std::vector<double> Step(int n, double before, double after) {
  std::vector<double> v;
  for (int i = 0; i < n; i++) v.push_back(i < n / 2 ? before : after);
  return v;
}

// Joins the notes in report order, so comparing the result checks their order and number too.
std::string Notes(const Report& r) {
  std::string out;
  for (const auto& n : r.Notes) out += (out.empty() ? "" : " | ") + n;
  return out;
}

// span must be written the way FormatDuration prints it, for example "2h0m0s".
std::string ShortNote(int n, const char* span) {
  return "Too little history for a trend: " + std::to_string(n) + " samples over " + span +
         ". A trend needs at least 8 samples over 30m0s.";
}
// n counts only the points at least an hour older than the latest, not all samples.
std::string FewNote(int n) {
  return "Too little history to say whether the latest reading is unusual: " + std::to_string(n) +
         " earlier samples, and it takes at least 8.";
}
const std::string kLevelNote =
    "The series changed level rather than moving steadily, so the level change describes it "
    "better than the trend line does. Do not extrapolate the trend.";

// One row of the table. The sample count and the presence of a trend and a change are checked in
// every row.
struct Case {
  const char* what;
  std::vector<Point> points;
  std::optional<double> threshold;
  // Expectations; empty texts are not checked.
  int samples;
  bool trend;
  std::string direction_fit;  // "rising/strong"
  bool change;
  std::string notes;
  std::string projection;  // "side/status"
};

TEST(Analyze, EdgeCases) {
  auto stepped = Every(5min, Step(24, 10, 20));
  // Seven points four minutes apart end at 24 minutes; the eighth is set at 30 by hand, so the
  // series meets both minimums of the fit exactly.
  auto thirty = Every(4min, Ramp(7));
  thirty.push_back({kStart + 30min, 7});
  std::vector<Point> with_bad = Every(10min, Ramp(10));
  // These are appended after later points, so they are out of time order as well as not finite,
  // and the count must stay at 10.
  with_bad.push_back({kStart + 3min, std::nan("")});
  with_bad.push_back({kStart + 4min, HUGE_VAL});
  // The rows sit on either side of the limits. Seven points over two hours have four that are at
  // least an hour older than the last, hence FewNote(4). The step over ten minutes is too short
  // for a trend but still yields a change, as that search runs without a fit. Eleven points are
  // one short of what the change search takes, however large the jump.
  const Case cases[] = {
      {"one point", Every(1min, {42}), std::nullopt, 1, false, "", false,
       ShortNote(1, "0s") + " | " + FewNote(0), ""},
      {"seven points over two hours", Every(20min, Ramp(7)), std::nullopt, 7, false, "", false,
       ShortNote(7, "2h0m0s") + " | " + FewNote(4), ""},
      {"eight points over 29 minutes", Every(Duration(29min) / 7, Ramp(8)), std::nullopt, 8, false,
       "", false, ShortNote(8, "29m0s") + " | " + FewNote(0), ""},
      {"eight points over 30 minutes", thirty, std::nullopt, 8, true, "rising/strong", false,
       FewNote(0), ""},
      {"NaN and infinite values do not count", with_bad, std::nullopt, 10, true, "rising/strong",
       false, "", ""},
      {"straight line over a day", Every(Duration(24h) / 19, Ramp(20)), std::nullopt, 20, true,
       "rising/strong", false, "", ""},
      {"step over two hours", stepped, std::nullopt, 24, true, "", true, kLevelNote, ""},
      {"step over ten minutes", Every(Duration(10min) / 23, Step(24, 10, 20)), std::nullopt, 24,
       false, "", true, ShortNote(24, "10m0s") + " | " + FewNote(0), ""},
      {"eleven points never change", Every(1min, Step(11, 0, 100)), std::nullopt, 11, false, "",
       false, "", ""},
      {"a threshold without a trend gives no projection", Every(1min, Ramp(5)), 100.0, 5, false, "",
       false, "", ""},
      {"threshold equal to the latest value", Every(1h, Ramp(20)), 19.0, 20, true, "", false, "",
       "at/at the threshold"},
      {"rising and already above the threshold", Every(1h, Ramp(20)), 5.0, 20, true, "", false, "",
       "above/moving away"},
      {"flat series", Every(1h, std::vector<double>(10, 5)), 10.0, 10, true, "flat/weak", false, "",
       "below/not on course"},
      {"weak fit", Every(10min, {0, 8, 1, 9, 3, 11, 4, 12, 6, 7, 14, 8}), 20.0, 12, true,
       "rising/weak", false, "", "below/not projected"},
      {"more than 90 days away", Every(24h, Ramp(20)), 19 + 91.0, 20, true, "", false, "",
       "below/not projected"},
      {"exactly 90 days away", Every(24h, Ramp(20)), 19 + 90.0, 20, true, "", false, "",
       "below/will cross"},
      {"falling towards a lower threshold", Every(1h, Ramp(20, 100, -1)), 50.0, 20, true,
       "falling/strong", false, "", "above/will cross"},
  };
  for (const auto& c : cases) {
    Report r = Analyze(c.points, c.threshold);
    EXPECT_EQ(r.Samples, c.samples) << c.what;
    EXPECT_EQ(r.Trend.has_value(), c.trend) << c.what;
    if (r.Trend && !c.direction_fit.empty()) {
      EXPECT_EQ(r.Trend->Direction + "/" + r.Trend->Fit, c.direction_fit) << c.what;
    }
    EXPECT_EQ(r.Change.has_value(), c.change) << c.what;
    if (!c.notes.empty()) {
      EXPECT_EQ(Notes(r), c.notes) << c.what;
    }
    if (!c.projection.empty()) {
      // Fatal on purpose: the next line dereferences both optionals.
      ASSERT_TRUE(r.Trend && r.Trend->Threshold) << c.what;
      EXPECT_EQ(r.Trend->Threshold->Side + "/" + r.Trend->Threshold->Status, c.projection)
          << c.what;
    } else if (r.Trend && !c.threshold) {
      // Without a threshold no projection may appear, even where there is a trend.
      EXPECT_FALSE(r.Trend->Threshold) << c.what;
    }
  }
}

// The only point is NaN, so the series becomes empty after filtering, not before. The summary
// members are still written as zeros, a default Time as year 1, while trend, anomaly and change
// are absent.
TEST(Analyze, EmptySeries) {
  Report r = Analyze({{kStart, std::nan("")}});
  EXPECT_EQ(r.Samples, 0);
  EXPECT_TRUE(IsZero(r.From) && IsZero(r.To));
  EXPECT_EQ(Notes(r), "There are no samples in this window.");
  json::Object o;
  AppendJSON(r, o);
  EXPECT_EQ(
      json::Write(o),
      R"({"samples":0,"from":"0001-01-01T00:00:00Z","to":"0001-01-01T00:00:00Z",)"
      R"("latest":0,"min":0,"max":0,"mean":0,"notes":["There are no samples in this window."]})");
}

TEST(Analyze, SummaryOfOnePointAndRounding) {
  Report one = Analyze({{kStart, 7.123456}});
  EXPECT_EQ(one.Min, 7.1235);
  // With a single sample the minimum, maximum, mean and latest value are the same number, and they
  // must still agree after rounding.
  EXPECT_EQ(one.Max, one.Mean);
  EXPECT_EQ(one.Latest, one.Min);
  EXPECT_FALSE(one.Anomaly);
  // Out of order in, sorted before use; the mean is rounded half away from zero.
  Report r = Analyze({{kStart + 2min, 2}, {kStart, 1}, {kStart + 1min, 2}});
  EXPECT_EQ(r.From, kStart);
  EXPECT_EQ(r.To, kStart + 2min);
  EXPECT_EQ(r.Latest, 2);
  // The mean of 1, 2 and 2 is 5/3.
  EXPECT_EQ(r.Mean, 1.6667);
  EXPECT_EQ(Analyze({{kStart, -0.00005}}).Latest, -0.0001);
}

TEST(Analyze, StraightLineAndStep) {
  // Twenty points cover one day in 19 steps of 1, so the slope per day and the change over the
  // window are both 19.
  Report line = Analyze(Every(Duration(24h) / 19, Ramp(20)));
  ASSERT_TRUE(line.Trend);
  EXPECT_EQ(line.Trend->R2, 1);
  EXPECT_EQ(line.Trend->PerDay, 19);
  EXPECT_EQ(line.Trend->ChangeOverWindow, 19);

  Report step = Analyze(Every(5min, Step(24, 10, 20)));
  ASSERT_TRUE(step.Change);
  // The change is dated at index 12, the first point with the value 20, not the last one with 10.
  EXPECT_EQ(step.Change->At, kStart + 5min * 12);
  EXPECT_EQ(step.Change->Before, 10);
  EXPECT_EQ(step.Change->After, 20);
  EXPECT_EQ(step.Change->Shift, 10);
  EXPECT_EQ(step.Change->Strength, "clear");

  // Twelve points may split four from either end, and no nearer.
  Report twelve = Analyze(Every(1min, {0, 0, 0, 100, 100, 100, 100, 100, 100, 100, 100, 100}));
  // The jump is after three points, but the nearest allowed split is after four. That gives means
  // of 25 and 100 with a pooled sum of squares of 7500, a score of about 4.5, under the minimum of
  // 5.
  EXPECT_FALSE(twelve.Change);
  // With one more zero the split at four separates two level halves, and the score is infinite.
  Report four = Analyze(Every(1min, {0, 0, 0, 0, 100, 100, 100, 100, 100, 100, 100, 100}));
  ASSERT_TRUE(four.Change);
  EXPECT_EQ(four.Change->At, kStart + 4min);
}

TEST(Analyze, Projection) {
  // 19 a day, latest 19 after 19 hours of a day... reaching 30 in 11/19 days.
  Report r = Analyze(Every(Duration(24h) / 19, Ramp(20)), 30.0);
  ASSERT_TRUE(r.Trend && r.Trend->Threshold);
  const auto& p = *r.Trend->Threshold;
  EXPECT_EQ(p.Status, "will cross");
  EXPECT_EQ(p.Value, 30);
  EXPECT_EQ(p.InHours, 13.9);  // 11/19 of a day
  ASSERT_TRUE(p.CrossesAt);
  // The last point is at 08:00 on the 4th; 11/19 of a day is 13 h 53 min 41 s, and the time is
  // rounded to the minute.
  EXPECT_EQ(*p.CrossesAt, ParseRFC3339("2025-03-04T21:54:00Z").value());

  // 109 is 90 above the last value at 1 a day, so it lies exactly on the limit, which is included:
  // 90 days are 2160 hours. 110 is one day too far.
  Report exact = Analyze(Every(24h, Ramp(20)), 109.0);
  EXPECT_EQ(exact.Trend->Threshold->InHours, 2160);
  Report far = Analyze(Every(24h, Ramp(20)), 110.0);
  EXPECT_EQ(far.Trend->Threshold->Why,
            "At this rate it is more than 90 days away, which is further than this history can "
            "speak for.");
  EXPECT_FALSE(far.Trend->Threshold->CrossesAt);

  // The fitted line is past the threshold at the last point while the latest value is not:
  // crossing now, with no hours.
  auto dip = Every(1h, Ramp(19));
  dip.push_back({kStart + 19h, 15});
  // The line through these points ends at about 18.3, above 17, while the last reading is 15. The
  // distance is therefore clamped to zero.
  Report now = Analyze(dip, 17.0);
  ASSERT_TRUE(now.Trend && now.Trend->Threshold);
  EXPECT_EQ(now.Trend->Threshold->Status, "will cross");
  EXPECT_EQ(*now.Trend->Threshold->CrossesAt, kStart + 19h);
  EXPECT_EQ(now.Trend->Threshold->InHours, 0);
  json::Object o;
  AppendJSON(now, o);
  // A zero is left out of the JSON altogether.
  EXPECT_FALSE(o.at("trend").as_object().at("threshold").as_object().contains("inHours"));

  Report flat = Analyze(Every(1h, std::vector<double>(10, 5)), 10.0);
  EXPECT_EQ(flat.Trend->Threshold->Why, "There is no trend to project.");
  // r2 is about 0.30 here: enough for the series to count as rising, but under the 0.4 at which a
  // fit stops being weak.
  Report loose = Analyze(Every(10min, {0, 8, 1, 9, 3, 11, 4, 12, 6, 7, 14, 8}), 20.0);
  EXPECT_EQ(loose.Trend->Threshold->Why,
            "The trend line fits the samples too loosely to extrapolate.");
  // A line through this step has an r2 of about 0.75, a strong fit, so it is the level change
  // alone that prevents the projection.
  Report stepped = Analyze(Every(5min, Step(24, 10, 20)), 30.0);
  EXPECT_EQ(stepped.Trend->Threshold->Status, "not projected");
  EXPECT_EQ(stepped.Trend->Threshold->Why,
            "The series changed level rather than trending, so a straight line is not a guide to "
            "where it goes next.");
}

TEST(Analyze, Anomaly) {
  // Equal to every earlier value: z 0.
  Report same = Analyze(Every(1h, std::vector<double>(12, 10)));
  ASSERT_TRUE(same.Anomaly);
  EXPECT_EQ(same.Anomaly->Z, 0);
  EXPECT_FALSE(same.Anomaly->Unusual);
  // Twelve hourly points fall in twelve different hours of the day, so neither of the narrower
  // bases finds a match.
  EXPECT_EQ(same.Anomaly->Basis, "the whole window");
  EXPECT_EQ(same.Anomaly->BasisSamples, 11);

  // A tiny step over flat history: the score is clamped, and under 2 % it is not unusual.
  auto up = Every(1h, std::vector<double>(12, 10));
  up.back().V = 10.1;
  Report clamped = Analyze(up);
  EXPECT_EQ(clamped.Anomaly->Z, 99);
  EXPECT_FALSE(clamped.Anomaly->Unusual);
  // 13 is 30 % above the mean, so both the score and the 2 % test are met.
  up.back().V = 13;
  EXPECT_TRUE(Analyze(up).Anomaly->Unusual);
  up.back().V = -1e6;
  EXPECT_EQ(Analyze(up).Anomaly->Z, -99);

  // Points within the hour before the latest are no history.
  auto close = Every(1h, std::vector<double>(8, 10));
  // The latest point ends up 45 minutes after the eighth hourly one, which is then too recent to
  // count; seven remain.
  for (int i = 1; i <= 3; i++) close.push_back({close.back().T + 15min, 10});
  Report few = Analyze(close);
  EXPECT_FALSE(few.Anomaly);
  // The anomaly note is added last, after any note on the trend.
  EXPECT_EQ(few.Notes.back(), FewNote(7));

  // Four weeks of hourly points: the same hour of the week comes first.
  auto weeks = Every(1h, std::vector<double>(24 * 28 + 1, 10));
  // The last index, 672, falls on the same hour of the week as 0, 168, 336 and 504: exactly the
  // four samples that basis needs. All five hold 50 among 10s, so an expected value of 50 shows
  // which basis was used.
  for (size_t i = 0; i < weeks.size(); i += 24 * 7) weeks[i].V = 50;
  Report weekly = Analyze(weeks);
  ASSERT_TRUE(weekly.Anomaly);
  EXPECT_EQ(weekly.Anomaly->Basis, "the same hour of the week");
  EXPECT_EQ(weekly.Anomaly->BasisSamples, 4);
  EXPECT_EQ(weekly.Anomaly->Expected, 50);
  // Two weeks: only the same hour of the day has enough.
  auto days = Every(1h, std::vector<double>(24 * 10 + 1, 10));
  // The 241 points cover ten days. One earlier point shares both weekday and hour with the last,
  // under the four needed, while ten share the hour.
  Report daily = Analyze(days);
  EXPECT_EQ(daily.Anomaly->Basis, "the same hour of the day");
  EXPECT_EQ(daily.Anomaly->BasisSamples, 10);
}

TEST(Analyze, JsonShape) {
  // This series fills every optional part: a trend with a projection, an anomaly, a change and a
  // note.
  Report r = Analyze(Every(5min, Step(24, 10, 20)), 30.0);
  json::Object o;
  // Set before AppendJSON, to show that a caller's own member stays in front.
  o["labels"] = json::Object{{"mount", "/"}};
  AppendJSON(r, o);
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"labels", "samples", "from", "to", "latest", "min",
                                            "max", "mean", "trend", "anomaly", "change", "notes"}));
  EXPECT_EQ(json::GetString(o, "from"), "2025-03-03T08:00:00Z");
  // Index 12 at five-minute steps is one hour after the start.
  EXPECT_EQ(
      json::Write(o.at("change")),
      R"({"at":"2025-03-03T09:00:00Z","before":10,"after":20,"shift":10,"strength":"clear"})");
  const auto& trend = o.at("trend").as_object();
  std::vector<std::string> tkeys;
  for (const auto& kv : trend) tkeys.emplace_back(kv.key());
  EXPECT_EQ(tkeys, (std::vector<std::string>{"direction", "perDay", "changeOverWindow", "r2", "fit",
                                             "threshold"}));
}

}  // namespace
}  // namespace vl::insight
