// Two runs compared figure by figure, the comparison pages, and a suite's trend page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loadgen/stats.h"

namespace vl::loadgen {

// One compared figure: its name, unit, direction, noise floor and reader.
struct figureRow {
  std::string_view name;
  std::string_view unit;
  bool lowerBetter;
  double floor;
  double (*read)(const LabelStats&);
};
// The seven compared figures in table order.
const std::vector<figureRow>& comparedFigures();

MetricDelta deltaFor(const figureRow& f, const LabelStats& base, const LabelStats& cur,
                     double tolerancePct);
// A tolerance of 0 or less becomes 10.
Comparison Compare(std::string_view baseRun, std::string_view currentRun, double tolerancePct,
                   const Statistics& base, const Statistics& current);

// Appends the comparison table; an empty list of figures shows all seven.
void writeComparisonTable(std::string& out, const std::vector<std::string>& figures,
                          const Comparison& c);
// The run report's section; nothing without a comparison.
void writeComparisonSection(std::string& out, const std::optional<Comparison>& c);
// A whole page comparing two runs.
std::string RenderComparison(const Comparison& c, const Statistics& base,
                             const Statistics& current);

struct TrendPoint {
  std::string Run;
  Time Started{};
  bool Complete = false;
  std::string Verdict;
  bool Baseline = false;
  int64_t Users = 0;
  int64_t Samples = 0;
  double ErrorPct = 0;
  double AvgMs = 0;
  double P95Ms = 0;
  double P99Ms = 0;
  double Throughput = 0;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using T = TrendPoint;
    return std::make_tuple(
        json::Field("run", &T::Run), json::Field("started", &T::Started),
        json::Field("complete", &T::Complete), json::Field("verdict", &T::Verdict, kOmitEmpty),
        json::Field("baseline", &T::Baseline, kOmitEmpty), json::Field("users", &T::Users),
        json::Field("samples", &T::Samples), json::Field("errorPct", &T::ErrorPct),
        json::Field("avgMs", &T::AvgMs), json::Field("p95Ms", &T::P95Ms),
        json::Field("p99Ms", &T::P99Ms), json::Field("throughput", &T::Throughput));
  }
};

TrendPoint TrendPointOf(std::string_view run, const Statistics& st);
// The link function maps a run's name to its report's address, or "" when it has none.
std::string RenderTrend(std::string_view suite, std::vector<TrendPoint> points,
                        const std::function<std::string(std::string_view)>& link);

}  // namespace vl::loadgen
