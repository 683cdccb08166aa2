// The records that carry a native run's results between the parts of the engine. Several are
// members of statistics.json, so their keys, order and omission rules are part of that file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "loadgen/suite.h"

namespace vl::loadgen {

// One request's outcome.
struct Sample {
  // A default-constructed time is the clock's epoch, not the present, so whoever fills the record
  // has to set it.
  Time Start{};
  Duration Elapsed{0};
  Duration Latency{0};
  Duration Connect{0};
  std::string Label;
  std::string Code;
  std::string Message;
  // False until set, so a sample that was never completed does not pass for a success.
  bool Success = false;
  std::string Failure;
  int64_t Bytes = 0;
  int64_t SentBytes = 0;
  std::string Thread;
  int64_t AllThread = 0;
};

// What the target sampling function returns; each figure may be missing.
struct TargetReading {
  // Optional rather than zero, so that a figure that could not be read differs from a real reading
  // of 0.
  std::optional<double> CPU, Mem, Disk, Load;
};

// One reading of the target host tied to a second. The second is always written, while figures
// that are missing leave out their keys, so a point with just a CPU reading holds sec and cpu.
struct TargetPoint {
  int64_t Sec = 0;
  std::optional<double> CPU, Mem, Disk, Load;
  // The tuple's order is the order of the keys in the file, so a new field placed in the middle
  // changes the layout of what is written.
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("sec", &TargetPoint::Sec),
                           json::Field("cpu", &TargetPoint::CPU, kOmitEmpty),
                           json::Field("mem", &TargetPoint::Mem, kOmitEmpty),
                           json::Field("disk", &TargetPoint::Disk, kOmitEmpty),
                           json::Field("load", &TargetPoint::Load, kOmitEmpty));
  }
};

// The target host's readings over a run with their summary. The peaks and averages are optional
// for the same reason as the points' figures: with no readings there is nothing to summarise, and
// 0 would look like a measurement.
struct TargetStats {
  std::string Environment;
  int64_t IntervalSec = 0;
  // Follows the kNullEmpty rule where the figures around it follow kOmitEmpty, so an empty list
  // and a missing figure are treated differently in the file.
  std::vector<TargetPoint> Points;
  std::optional<double> PeakCPU, PeakMem, AvgCPU, AvgMem, PeakLoad;
  int64_t Failed = 0;
  std::string LastError;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("environment", &TargetStats::Environment),
                           json::Field("intervalSec", &TargetStats::IntervalSec),
                           json::Field("points", &TargetStats::Points, json::kNullEmpty),
                           json::Field("peakCpu", &TargetStats::PeakCPU, kOmitEmpty),
                           json::Field("peakMem", &TargetStats::PeakMem, kOmitEmpty),
                           json::Field("avgCpu", &TargetStats::AvgCPU, kOmitEmpty),
                           json::Field("avgMem", &TargetStats::AvgMem, kOmitEmpty),
                           json::Field("peakLoad", &TargetStats::PeakLoad, kOmitEmpty),
                           json::Field("failed", &TargetStats::Failed, kOmitEmpty),
                           json::Field("lastError", &TargetStats::LastError, kOmitEmpty));
  }
};

// How one pass criterion fared. The report shows Note beside a pass and Reason beside a fail.
struct CriterionResult {
  // The type is qualified because the member has the same name. An unqualified use would change
  // the name's meaning inside the struct, which C++ does not allow.
  std::optional<loadgen::Criterion> Criterion;
  std::string Description;
  // Stays 0 when nothing was measured and is written all the same, so a reader must look at Reason
  // before taking it as a figure.
  double Actual = 0;
  std::string Unit;
  bool Passed = false;
  // More than display text: the report compares it with "no samples" and the prefix "the target
  // host" to decide whether Actual is worth showing. Changing those wordings means changing
  // writeVerdict too.
  std::string Reason;
  std::optional<double> Baseline;
  // Signed: below zero means better than the baseline. The report shows it just when Baseline is
  // present as well.
  std::optional<double> WorsePct;
  std::string Note;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("criterion", &CriterionResult::Criterion, kOmitEmpty),
                           json::Field("description", &CriterionResult::Description),
                           json::Field("actual", &CriterionResult::Actual),
                           json::Field("unit", &CriterionResult::Unit, kOmitEmpty),
                           json::Field("passed", &CriterionResult::Passed),
                           json::Field("reason", &CriterionResult::Reason, kOmitEmpty),
                           json::Field("baseline", &CriterionResult::Baseline, kOmitEmpty),
                           json::Field("worsePct", &CriterionResult::WorsePct, kOmitEmpty),
                           json::Field("note", &CriterionResult::Note, kOmitEmpty));
  }
};

// The outcome over all criteria. It is held as an optional where it is used, so a run without a
// verdict differs from a failed one.
struct Verdict {
  bool Passed = false;
  std::vector<CriterionResult> Results;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("passed", &Verdict::Passed),
                           json::Field("results", &Verdict::Results, json::kNullEmpty));
  }
};

// One metric of two runs side by side. Regressed and Improved are separate flags, so both false
// means the change counts as neither, and a false flag leaves out its key.
struct MetricDelta {
  std::string Metric;
  std::string Unit;
  double Base = 0;
  double Current = 0;
  double Change = 0;
  double WorsePct = 0;
  bool Regressed = false;
  bool Improved = false;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    // The figures carry no omission rule, so a base or change of 0 still appears in the file.
    return std::make_tuple(json::Field("metric", &MetricDelta::Metric),
                           json::Field("unit", &MetricDelta::Unit, kOmitEmpty),
                           json::Field("base", &MetricDelta::Base),
                           json::Field("current", &MetricDelta::Current),
                           json::Field("change", &MetricDelta::Change),
                           json::Field("worsePct", &MetricDelta::WorsePct),
                           json::Field("regressed", &MetricDelta::Regressed, kOmitEmpty),
                           json::Field("improved", &MetricDelta::Improved, kOmitEmpty));
  }
};

// The metric differences for one label. Comparison uses the same shape for its total and for its
// steps, so a change here alters both.
struct StepComparison {
  std::string Label;
  std::vector<MetricDelta> Deltas;
  std::string Only;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("label", &StepComparison::Label),
                           json::Field("deltas", &StepComparison::Deltas, kOmitEmpty),
                           json::Field("only", &StepComparison::Only, kOmitEmpty));
  }
};

// Two runs set against each other. The counts of regressions and improvements are written even at
// 0, while loadDiffers appears just when it has text.
struct Comparison {
  std::string BaseRun;
  std::string CurrentRun;
  Time BaseStarted{};
  Time CurrentStarted{};
  double TolerancePct = 0;
  StepComparison Total;
  std::vector<StepComparison> Steps;
  int64_t Regressions = 0;
  int64_t Improvements = 0;
  std::string LoadDiffers;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("baseRun", &Comparison::BaseRun),
                           json::Field("currentRun", &Comparison::CurrentRun),
                           json::Field("baseStarted", &Comparison::BaseStarted),
                           json::Field("currentStarted", &Comparison::CurrentStarted),
                           json::Field("tolerancePct", &Comparison::TolerancePct),
                           json::Field("total", &Comparison::Total),
                           json::Field("steps", &Comparison::Steps, json::kNullEmpty),
                           json::Field("regressions", &Comparison::Regressions),
                           json::Field("improvements", &Comparison::Improvements),
                           json::Field("loadDiffers", &Comparison::LoadDiffers, kOmitEmpty));
  }
};

// One finished run's outcome.
struct Result {
  // BuildStatistics takes the run's length as Ended minus Started, so both must be set.
  Time Started{};
  Time Ended{};
  int64_t Samples = 0;
  int64_t Errors = 0;
  // False by default, so a run whose end was not recorded is reported as incomplete.
  bool Complete = false;
  int64_t Iterations = 0;
  // Matched to the suite's scenarios by index. A list shorter than theirs is allowed, and the
  // missing entries count as 0.
  std::vector<int64_t> ScenarioIterations;
  int64_t Dropped = 0;
  // Qualified for the same reason as the criterion above: member and type share a name.
  std::optional<loadgen::Verdict> Verdict;
};

}  // namespace vl::loadgen
