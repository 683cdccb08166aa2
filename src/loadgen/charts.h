// Inline SVG charts of the load-test pages: a line chart over seconds, a bar chart of counts and
// a percentile curve. No script and no library; visuals come from the page's style sheet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "loadgen/stats.h"

namespace vl::loadgen {

struct series {
  std::string Name;
  std::string Color;
  std::vector<double> Vals;
  bool Fill = false;
  bool Right = false;
};

// Empty when there is nothing to draw (no x values, or no series as long as the x values).
std::string lineChart(std::string_view title, std::string_view leftUnit, std::string_view rightUnit,
                      const std::vector<int64_t>& xs, const std::vector<series>& ss);
std::string barChart(std::string_view title, const std::vector<std::string>& labels,
                     const std::vector<int64_t>& counts, std::string_view color);
std::string percentileChart(std::string_view title, Aggregate& agg, std::string_view color);

double niceMax(double x);
std::string fmtNum(double x);
std::string trimFloat(double x);
std::string fmtHMSInt(int64_t s);

}  // namespace vl::loadgen
