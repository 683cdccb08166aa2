// Criteria: metric names, validation, descriptions and the number formats of load-test texts.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "loadgen/suite.h"

namespace vl::loadgen {

namespace {

struct MetricUnit {
  std::string_view name, unit;
};
constexpr MetricUnit kLabelMetrics[] = {
    {"avg", "ms"}, {"median", "ms"},  {"p90", "ms"},  {"p95", "ms"},           {"p99", "ms"},
    {"max", "ms"}, {"errorPct", "%"}, {"errors", ""}, {"throughput", "req/s"}, {"apdex", ""},
};
constexpr std::string_view kHostMetrics[] = {"targetCpu", "targetMem"};
// The metrics that may carry maxRegressionPct. The maximum, the error count, the host readings and
// dropped iterations are not among them.
constexpr std::string_view kCompared[] = {"p95",      "p99",        "median", "avg",
                                          "errorPct", "throughput", "apdex"};

bool isLabelMetric(std::string_view m) {
  return std::any_of(std::begin(kLabelMetrics), std::end(kLabelMetrics),
                     [&](const MetricUnit& u) { return u.name == m; });
}

// Expects text with a decimal point: "2.50" becomes "2.5" and "3.00" becomes "3". Without a point,
// "100" would shrink to "1", so pass it only fixed-decimal output.
std::string trimZeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

bool isHostMetric(std::string_view m) {
  return std::find(std::begin(kHostMetrics), std::end(kHostMetrics), m) != std::end(kHostMetrics);
}
bool isRunMetric(std::string_view m) { return m == "droppedIterations"; }

// Empty for plain counts and scores, and equally for a name it does not know, so it cannot serve
// as a validity check.
std::string criterionUnit(std::string_view m) {
  if (isHostMetric(m)) return "%";
  for (const auto& u : kLabelMetrics) {
    if (u.name == m) return std::string(u.unit);
  }
  return "";
}

std::string criterionMetricNames() {
  std::vector<std::string> names;
  for (const auto& u : kLabelMetrics) names.emplace_back(u.name);
  for (auto h : kHostMetrics) names.emplace_back(h);
  names.emplace_back("droppedIterations");
  std::sort(names.begin(), names.end());
  return Join(names, ", ");
}

// Stops at the first problem. The metric name is checked first, so the later messages can quote it
// and the later rules can rely on its kind.
vl::Result<void> validate(const Criterion& c, const Suite& s) {
  const std::string& m = c.Metric;
  if (!isLabelMetric(m) && !isHostMetric(m) && !isRunMetric(m)) {
    return Fail(Sprintf("unknown metric %q (one of: %s)", m, criterionMetricNames()));
  }
  // Tests whether a limit is present, not its value: a max of 0, say for errors, is a real limit.
  if (!c.Max && !c.Min && !c.MaxRegressionPct) {
    return Fail(Sprintf("%s sets none of max, min or maxRegressionPct", m));
  }
  // Equal bounds are allowed, as exactly that value can still pass.
  if (c.Min && c.Max && *c.Min > *c.Max) {
    return Fail(Sprintf("%s: min %g is above max %g, so nothing could pass", m, *c.Min, *c.Max));
  }
  if (c.MaxRegressionPct) {
    if (std::find(std::begin(kCompared), std::end(kCompared), m) == std::end(kCompared)) {
      return Fail(
          Sprintf("%s cannot take maxRegressionPct; it is compared for p95, p99, median, "
                  "avg, errorPct, throughput and apdex",
                  m));
    }
    // Zero is accepted and allows no worsening at all.
    if (*c.MaxRegressionPct < 0) {
      return Fail(Sprintf("%s: maxRegressionPct %g is negative", m, *c.MaxRegressionPct));
    }
  }
  if (isHostMetric(m)) {
    if (!s.Monitor) {
      return Fail(
          Sprintf("%s needs the suite to watch an environment (set monitor.environment)", m));
    }
    if (!c.Step.empty()) {
      return Fail(Sprintf("%s is a reading of the whole host, so it cannot name a step", m));
    }
  }
  if (isRunMetric(m)) {
    if (!c.Step.empty()) {
      return Fail(Sprintf("%s counts the whole run, so it cannot name a step", m));
    }
    // Other load models are turned away here, so this metric is never accepted for a load that
    // cannot produce it.
    if (Model(s.Load) != "open") {
      return Fail(
          Sprintf("%s only happens in an open-model load (arrivalRate, or stages with a rate)", m));
    }
  }
  // Host and run metrics with a step have already been refused, so just label metrics reach this
  // search. The name must match exactly.
  if (!c.Step.empty()) {
    auto refs = allSteps(s);
    bool found = std::any_of(refs.begin(), refs.end(),
                             [&](const stepRef& r) { return r.step->Name == c.Step; });
    if (!found) return Fail(Sprintf("%s names step %q, which the suite does not have", m, c.Step));
  }
  return Ok();
}

std::string Describe(const Criterion& c) {
  std::string unit = criterionUnit(c.Metric);
  std::string name = c.Metric;
  if (c.Metric == "targetCpu") name = "target CPU (peak)";
  if (c.Metric == "targetMem") name = "target memory (peak)";
  if (c.Metric == "droppedIterations") name = "dropped iterations";
  if (!c.Step.empty()) name += " of " + c.Step;
  std::vector<std::string> parts;
  if (c.Min) parts.push_back("\u2265 " + fmtBound(unit, *c.Min));
  if (c.Max) parts.push_back("\u2264 " + fmtBound(unit, *c.Max));
  if (c.MaxRegressionPct) {
    parts.push_back(
        Sprintf("at most %s%% worse than the baseline", fmtFigure(*c.MaxRegressionPct)));
  }
  return name + " " + Join(parts, " and ");
}

std::string fmtFigure(double x) {
  double a = std::fabs(x);
  // The bound of 1e15 keeps the cast well inside int64_t; larger whole numbers go through the
  // format below.
  if (x == std::trunc(x) && a < 1e15) return std::to_string(static_cast<int64_t>(x));
  if (a >= 100) return Sprintf("%.0f", x);
  // Precision shrinks as the size grows: 123.4 gives "123", 2.5 gives "2.5" and 0.125 stays
  // "0.125". A value as small as 0.0004 rounds to "0.000" and is trimmed to "0".
  if (a >= 1) return trimZeros(Sprintf("%.2f", x));
  return trimZeros(Sprintf("%.3f", x));
}

std::string fmtBound(std::string_view unit, double x) {
  std::string f = fmtFigure(x);
  if (unit.empty()) return f;
  // The percent sign sits against the number, while other units take a space, as in "5%" and "500
  // ms".
  if (unit == "%") return f + "%";
  return f + " " + std::string(unit);
}

}  // namespace vl::loadgen
