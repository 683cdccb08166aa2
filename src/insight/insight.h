// The analysis of one metric series into plain figures and short sentences: count, span,
// range and mean, a least-squares trend with an optional projection towards a threshold, a
// change of level, and whether the latest value is unusual. Pure computation; never fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::insight {

struct Point {
  Time T{};
  double V = 0;
};

struct Projection {
  double Value = 0;
  std::string Side;    // "below", "above" or "at"
  std::string Status;  // "at the threshold", "not on course", "moving away", "not projected",
                       // "will cross"
  std::string Why;
  std::optional<Time> CrossesAt;
  double InHours = 0;
};

struct Trend {
  std::string Direction;  // "rising", "falling" or "flat"
  double PerDay = 0;
  double ChangeOverWindow = 0;
  double R2 = 0;
  std::string Fit;  // "strong", "moderate" or "weak"
  std::optional<Projection> Threshold;
};

struct Change {
  Time At{};
  double Before = 0, After = 0, Shift = 0;
  std::string Strength;  // "possible" or "clear"
};

struct Anomaly {
  bool Unusual = false;
  double Latest = 0, Expected = 0, StdDev = 0, Z = 0;
  std::string Basis;
  int BasisSamples = 0;
};

struct Report {
  int Samples = 0;
  Time From{}, To{};
  double Latest = 0, Min = 0, Max = 0, Mean = 0;
  std::optional<insight::Trend> Trend;
  std::optional<insight::Anomaly> Anomaly;
  std::optional<insight::Change> Change;
  std::vector<std::string> Notes;
};

// The points may come in any order; NaN and infinite values are left out. Without a threshold
// there is no projection.
Report Analyze(std::vector<Point> points, std::optional<double> threshold = std::nullopt);

// The report as JSON, times in UTC; `out` receives the members in their order, so that a
// caller can put members of its own before them.
void AppendJSON(const Report& r, json::Object& out);

}  // namespace vl::insight
