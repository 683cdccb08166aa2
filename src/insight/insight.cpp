/*
 * Turns a metric series into a Report and writes that report as JSON. Analyze sorts and filters
 * the points, takes the summary figures, and passes the same vector to the line fit, the
 * level-change search and the anomaly check. The fit feeds two later steps: the level change is
 * weighed against the line's residual, and the projection needs the trend's labels as well as
 * whether a change was found, so that order has to stay. Rounding comes last, so every decision is
 * made on unrounded values. AppendJSON works from a finished report and computes nothing itself.
 */
#include "insight/insight.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/duration.h"
#include "base/format.h"

namespace vl::insight {
namespace {

using namespace std::chrono_literals;

// Both minimums must hold before a line is fitted, and both are printed in the short-history note.
constexpr int kFitMinSamples = 8;
constexpr Duration kFitMinSpan = 30min;
// Scores are the difference of two means in units of its standard error, see FindChange.
constexpr double kChangeMinScore = 5;
constexpr double kChangeClearScore = 8;
constexpr double kMaxProjectionDays = 90;

constexpr const char* kNoSamples = "There are no samples in this window.";
constexpr const char* kShortHistory =
    "Too little history for a trend: %d samples over %s. A trend needs at least %d samples over "
    "%s.";
constexpr const char* kLevelChangeNote =
    "The series changed level rather than moving steadily, so the level change describes it "
    "better than the trend line does. Do not extrapolate the trend.";
// The 8 is written out and has to agree with the minimum of the last basis in FindAnomaly.
constexpr const char* kFewForAnomaly =
    "Too little history to say whether the latest reading is unusual: %d earlier samples, and it "
    "takes at least 8.";
constexpr const char* kNoTrendToProject = "There is no trend to project.";
constexpr const char* kChangedLevel =
    "The series changed level rather than trending, so a straight line is not a guide to where "
    "it goes next.";
constexpr const char* kLooseFit = "The trend line fits the samples too loosely to extrapolate.";
// The 90 is written out and has to agree with kMaxProjectionDays.
constexpr const char* kTooFar =
    "At this rate it is more than 90 days away, which is further than this history can speak "
    "for.";

// Hours of a duration as a float, whole hours and the remainder apart as the usual duration
// type computes it.
double Hours(Duration d) {
  constexpr int64_t kHour = 3'600'000'000'000;
  int64_t ns = d.count();
  return static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / 3.6e12;
}

double Days(Duration d) { return Hours(d) / 24; }

// std::round takes halves away from zero, so -0.00005 at four places gives -0.0001.
double Round(double v, int places) {
  double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;
}

// Nearest whole minute, a half minute up.
Time RoundMinute(Time t) {
  constexpr int64_t kMinute = 60'000'000'000;
  int64_t ns = t.time_since_epoch().count() + kMinute / 2;
  int64_t q = ns / kMinute;
  // Integer division truncates towards zero, so a negative remainder means the quotient is one too
  // high. For -100 s, adding 30 s gives -70 s, q goes from -1 to -2, and the result is -120 s.
  if (ns % kMinute < 0) q--;
  return Time(Duration(q * kMinute));
}

// A least-squares line with x in days since the first point: slope is per day and intercept is the
// fitted value at the first point. total and residual are sums of squares around the mean and
// around the line. While ok is false the figures stay zero and are not to be used.
struct Fit {
  bool ok = false;
  double slope = 0, intercept = 0, r2 = 0, total = 0, residual = 0, span_days = 0;
};

Fit FitLine(const std::vector<Point>& p) {
  Fit f;
  size_t n = p.size();
  // The count is tested first, so back() and front() are not reached on an empty vector. A span of
  // exactly 30 minutes is enough.
  if (n < static_cast<size_t>(kFitMinSamples) || p.back().T - p.front().T < kFitMinSpan) return f;
  double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  for (const auto& pt : p) {
    // Measuring x from the first point rather than the epoch keeps the sums small and their
    // differences precise.
    double x = Days(pt.T - p.front().T), y = pt.V;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  double nn = static_cast<double>(n);
  double d = nn * sxx - sx * sx;
  // d is zero when all x coincide, and the slope would divide by it.
  if (d == 0) return f;
  f.ok = true;
  f.slope = (nn * sxy - sx * sy) / d;
  f.intercept = (sy - f.slope * sx) / nn;
  f.total = syy - sy * sy / nn;
  // A constant series has no spread to explain, so r2 stays 0 and DescribeTrend calls it flat.
  if (f.total > 0) {
    // Rounding can push the difference slightly below zero; the clamp keeps r2 from exceeding 1.
    f.residual = std::max(0.0, f.total - f.slope * (sxy - sx * sy / nn));
    f.r2 = 1 - f.residual / f.total;
  }
  f.span_days = Days(p.back().T - p.front().T);
  return f;
}

// Tries every allowed split into an earlier and a later part, scores the gap between the two means
// with a pooled t statistic, and keeps the best. The split must reach the minimum score and, if
// there is a fitted line, describe the series clearly better than that line.
std::optional<Change> FindChange(const std::vector<Point>& p, const Fit& fit) {
  size_t n = p.size();
  if (n <= 11) return std::nullopt;
  // Each side keeps at least four points, or a tenth of the series: 12 points allow splits 4 to 8,
  // 100 points allow 10 to 90.
  size_t w = std::max<size_t>(n / 10, 4);
  // Prefix sums of values and squares: entry i covers the first i points, so each split is scored
  // in constant time.
  std::vector<double> sum(n + 1, 0), sq(n + 1, 0);
  for (size_t i = 0; i < n; i++) {
    sum[i + 1] = sum[i] + p[i].V;
    sq[i + 1] = sq[i] + p[i].V * p[i].V;
  }
  bool scored = false;
  double best = 0, best_pooled = 0, best_l = 0, best_r = 0;
  size_t best_i = 0;
  for (size_t i = w; i <= n - w; i++) {
    double li = static_cast<double>(i), ri = static_cast<double>(n - i);
    double ls = sum[i], rs = sum[n] - sum[i];
    double ml = ls / li, mr = rs / ri;
    // Squared deviations from the mean, as the sum of squares less the squared sum over the count,
    // clamped against rounding below zero.
    double sl = std::max(0.0, sq[i] - ls * ls / li);
    double sr = std::max(0.0, (sq[n] - sq[i]) - rs * rs / ri);
    double pooled = sl + sr;
    double diff = std::fabs(mr - ml);
    // Equal means are no change. Without this a constant series would have a zero root and score
    // infinity.
    if (diff == 0) continue;
    double var = (1 / li + 1 / ri) * pooled / static_cast<double>(n - 2);
    double root = std::sqrt(var);
    // Two perfectly level halves, such as twelve 10s and then twelve 20s, have no spread and score
    // infinity.
    double t = root == 0 ? std::numeric_limits<double>::infinity() : diff / root;
    // The strict comparison lets the earliest of equally good splits win.
    if (!scored || t > best) {
      scored = true;
      best = t;
      best_i = i;
      best_pooled = pooled;
      best_l = ml;
      best_r = mr;
    }
  }
  if (!scored || best < kChangeMinScore) return std::nullopt;
  // A steady ramp also splits into two distant means: 0 to 19 cut in the middle scores about 7.4.
  // Two levels must therefore leave under 80 % of the line's residual. Without a fit the score
  // alone decides.
  if (fit.ok && fit.total > 0 && best_pooled >= 0.8 * fit.residual) return std::nullopt;
  // p[best_i] is the first point at the new level.
  return Change{p[best_i].T, best_l, best_r, best_r - best_l,
                best >= kChangeClearScore ? "clear" : "possible"};
}

// Runs through the reasons not to project in order, and the first that applies sets the status.
// CrossesAt and InHours are filled only for "will cross". Needs a fit that is ok and at least one
// point.
Projection Project(const Fit& fit, const Trend& trend, bool changed, const std::vector<Point>& p,
                   double threshold) {
  Projection pr;
  pr.Value = threshold;
  double latest = p.back().V;
  // Side says where the latest value stands relative to the threshold: 19 against 30 is "below".
  pr.Side = threshold > latest ? "below" : threshold < latest ? "above" : "at";
  if (pr.Side == "at") {
    pr.Status = "at the threshold";
    return pr;
  }
  if (trend.Direction == "flat") {
    pr.Status = "not on course";
    pr.Why = kNoTrendToProject;
    return pr;
  }
  bool towards = (trend.Direction == "rising" && pr.Side == "below") ||
                 (trend.Direction == "falling" && pr.Side == "above");
  if (!towards) {
    pr.Status = "moving away";
    return pr;
  }
  if (changed) {
    pr.Status = "not projected";
    pr.Why = kChangedLevel;
    return pr;
  }
  if (trend.Fit == "weak") {
    pr.Status = "not projected";
    pr.Why = kLooseFit;
    return pr;
  }
  double fitted = fit.slope * fit.span_days + fit.intercept;
  // A trend that is not flat has a nonzero slope, so the division holds. The distance starts at
  // the fitted line, not the latest value; if the line is already past the threshold, the clamp
  // makes it a crossing now.
  double days = std::max(0.0, (threshold - fitted) / fit.slope);
  if (days > kMaxProjectionDays) {
    pr.Status = "not projected";
    pr.Why = kTooFar;
    return pr;
  }
  // The 90-day limit above also keeps the nanoseconds far inside int64.
  Duration offset(static_cast<int64_t>(days * 24 * 3.6e12));
  pr.CrossesAt = p.back().T + offset;
  pr.InHours = Hours(offset);
  pr.Status = "will cross";
  return pr;
}

Trend DescribeTrend(const Fit& fit, double mean, double min, double max) {
  Trend t;
  t.PerDay = fit.slope;
  t.ChangeOverWindow = fit.slope * fit.span_days;
  t.R2 = fit.r2;
  t.Fit = fit.r2 >= 0.7 ? "strong" : fit.r2 >= 0.4 ? "moderate" : "weak";
  // The larger of mean and range keeps a series around zero measurable. With a mean of 100 and a
  // range of 1 the line must move by 2 to count, so that series is flat.
  double scale = std::max(std::fabs(mean), max - min);
  bool moving = fit.r2 >= 0.2 && scale > 0 && std::fabs(t.ChangeOverWindow) >= 0.02 * scale;
  t.Direction = !moving ? "flat" : fit.slope > 0 ? "rising" : "falling";
  return t;
}

int64_t DaysSinceEpoch(Time t) {
  constexpr int64_t kDay = 86'400'000'000'000;
  int64_t ns = t.time_since_epoch().count();
  int64_t d = ns / kDay;
  if (ns % kDay < 0) d--;
  return d;
}

int HourOfDay(Time t) {
  constexpr int64_t kDay = 86'400'000'000'000, kHour = 3'600'000'000'000;
  int64_t ns = t.time_since_epoch().count() - DaysSinceEpoch(t) * kDay;
  return static_cast<int>(ns / kHour);
}

// Day 0 of Unix time is a Thursday and gets 4, so Sunday is 0. Adding 7 keeps days before the
// epoch from going negative.
int Weekday(Time t) { return static_cast<int>(((DaysSinceEpoch(t) % 7) + 7 + 4) % 7); }

// Compares the latest point with the first basis that has enough earlier samples, narrowest first.
// history_count is set on every path, as the caller's note needs it when nothing is returned.
// Needs at least one point.
std::optional<Anomaly> FindAnomaly(const std::vector<Point>& p, int* history_count) {
  const Point& last = p.back();
  std::vector<const Point*> history;
  for (size_t i = 0; i + 1 < p.size(); i++) {
    // Points less than an hour older than the latest are left out, so its close neighbours do not
    // shape what is expected of it.
    if (p[i].T <= last.T - 1h) history.push_back(&p[i]);
  }
  *history_count = static_cast<int>(history.size());
  int hour = HourOfDay(last.T), day = Weekday(last.T);
  struct Basis {
    const char* name;
    size_t min;
    bool (*match)(const Point&, int hour, int day);
  };
  const Basis bases[] = {
      {"the same hour of the week", 4,
       [](const Point& q, int h, int d) { return HourOfDay(q.T) == h && Weekday(q.T) == d; }},
      {"the same hour of the day", 6,
       [](const Point& q, int h, int) { return HourOfDay(q.T) == h; }},
      {"the whole window", 8, [](const Point&, int, int) { return true; }},
  };
  for (const auto& b : bases) {
    std::vector<double> vals;
    for (const Point* q : history) {
      if (b.match(*q, hour, day)) vals.push_back(q->V);
    }
    if (vals.size() < b.min) continue;
    double n = static_cast<double>(vals.size()), sum = 0;
    for (double v : vals) sum += v;
    double mean = sum / n, ss = 0;
    for (double v : vals) ss += (v - mean) * (v - mean);
    double sd = vals.size() < 2 ? 0 : std::sqrt(ss / (n - 1));
    // A level history has no deviation, so a tiny floor stands in for it: with mean 10 the divisor
    // is 1e-8, and a reading of 10.1 is cut to 99 by the clamp.
    double z = (last.V - mean) / std::max(sd, 1e-9 * std::max(1.0, std::fabs(mean)));
    z = std::clamp(z, -99.0, 99.0);
    Anomaly a;
    a.Latest = last.V;
    a.Expected = mean;
    a.StdDev = sd;
    a.Z = z;
    // The 2 % test stops a trivial step over a level history from counting: 10.1 against 10 scores
    // 99 but is only 1 % off.
    a.Unusual = std::fabs(z) >= 3 && std::fabs(last.V - mean) >= 0.02 * std::fabs(mean);
    a.Basis = b.name;
    a.BasisSamples = static_cast<int>(vals.size());
    return a;
  }
  return std::nullopt;
}

// Each figure is rounded on its own, so Shift can differ from After less Before in the last digit.
// The threshold value stays as the caller gave it.
void RoundReport(Report& r) {
  r.Latest = Round(r.Latest, 4);
  r.Min = Round(r.Min, 4);
  r.Max = Round(r.Max, 4);
  r.Mean = Round(r.Mean, 4);
  if (r.Trend) {
    r.Trend->PerDay = Round(r.Trend->PerDay, 4);
    r.Trend->ChangeOverWindow = Round(r.Trend->ChangeOverWindow, 4);
    r.Trend->R2 = Round(r.Trend->R2, 4);
    if (auto& pr = r.Trend->Threshold) {
      pr->InHours = Round(pr->InHours, 1);
      if (pr->CrossesAt) pr->CrossesAt = RoundMinute(*pr->CrossesAt);
    }
  }
  if (r.Anomaly) {
    r.Anomaly->Latest = Round(r.Anomaly->Latest, 4);
    r.Anomaly->Expected = Round(r.Anomaly->Expected, 4);
    r.Anomaly->StdDev = Round(r.Anomaly->StdDev, 4);
    r.Anomaly->Z = Round(r.Anomaly->Z, 2);
  }
  if (r.Change) {
    r.Change->Before = Round(r.Change->Before, 4);
    r.Change->After = Round(r.Change->After, 4);
    r.Change->Shift = Round(r.Change->Shift, 4);
  }
}

std::string UTC(Time t) { return FormatRFC3339NanoUTC(t); }

}  // namespace

Report Analyze(std::vector<Point> points, std::optional<double> threshold) {
  // Stable, so among points with the same time the last one given becomes the latest.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.T < b.T; });
  // A single NaN or infinity would spoil every sum below.
  std::erase_if(points, [](const Point& p) { return !std::isfinite(p.V); });
  Report r;
  r.Samples = static_cast<int>(points.size());
  if (points.empty()) {
    r.Notes.push_back(kNoSamples);
    return r;
  }
  r.From = points.front().T;
  r.To = points.back().T;
  r.Latest = points.back().V;
  r.Min = r.Max = points.front().V;
  double sum = 0;
  for (const auto& p : points) {
    r.Min = std::min(r.Min, p.V);
    r.Max = std::max(r.Max, p.V);
    sum += p.V;
  }
  r.Mean = sum / static_cast<double>(points.size());

  Fit fit = FitLine(points);
  // Only the trend needs the fit; the change and anomaly checks still run on a short history.
  if (!fit.ok) {
    r.Notes.push_back(Sprintf(kShortHistory, r.Samples,
                              FormatDuration(RoundDuration(r.To - r.From, 1min)), kFitMinSamples,
                              FormatDuration(kFitMinSpan)));
  }
  r.Change = FindChange(points, fit);
  if (fit.ok) {
    r.Trend = DescribeTrend(fit, r.Mean, r.Min, r.Max);
    if (threshold)
      r.Trend->Threshold = Project(fit, *r.Trend, r.Change.has_value(), points, *threshold);
    if (r.Change) r.Notes.push_back(kLevelChangeNote);
  }
  int history = 0;
  r.Anomaly = FindAnomaly(points, &history);
  if (!r.Anomaly) r.Notes.push_back(Sprintf(kFewForAnomaly, history));
  RoundReport(r);
  return r;
}

void AppendJSON(const Report& r, json::Object& out) {
  out["samples"] = r.Samples;
  out["from"] = UTC(r.From);
  out["to"] = UTC(r.To);
  out["latest"] = r.Latest;
  out["min"] = r.Min;
  out["max"] = r.Max;
  out["mean"] = r.Mean;
  if (r.Trend) {
    const auto& t = *r.Trend;
    json::Object o;
    o["direction"] = t.Direction;
    o["perDay"] = t.PerDay;
    o["changeOverWindow"] = t.ChangeOverWindow;
    o["r2"] = t.R2;
    o["fit"] = t.Fit;
    if (t.Threshold) {
      const auto& p = *t.Threshold;
      json::Object po;
      po["value"] = p.Value;
      po["side"] = p.Side;
      po["status"] = p.Status;
      if (!p.Why.empty()) po["why"] = p.Why;
      if (p.CrossesAt) po["crossesAt"] = UTC(*p.CrossesAt);
      // Zero hours are left out, including a crossing so near that it rounds to 0.0; crossesAt
      // still tells the time.
      if (p.InHours != 0) po["inHours"] = p.InHours;
      o["threshold"] = std::move(po);
    }
    out["trend"] = std::move(o);
  }
  if (r.Anomaly) {
    const auto& a = *r.Anomaly;
    json::Object o;
    o["unusual"] = a.Unusual;
    o["latest"] = a.Latest;
    o["expected"] = a.Expected;
    o["stdDev"] = a.StdDev;
    o["z"] = a.Z;
    o["basis"] = a.Basis;
    o["basisSamples"] = a.BasisSamples;
    out["anomaly"] = std::move(o);
  }
  if (r.Change) {
    const auto& c = *r.Change;
    json::Object o;
    o["at"] = UTC(c.At);
    o["before"] = c.Before;
    o["after"] = c.After;
    o["shift"] = c.Shift;
    o["strength"] = c.Strength;
    out["change"] = std::move(o);
  }
  if (!r.Notes.empty()) out["notes"] = json::ToValue(r.Notes);
}

}  // namespace vl::insight
