// Metric marker lines in command output:
//
//   #METRIC disk_free_gb 12.5
//   #METRIC latency_ms{route="/api", method="GET"} 41
//
// Parse reads them out of an output; StripMarkers removes them from output that people see.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "envmetrics/sample.h"

namespace vl::envmetrics {

inline constexpr size_t kMaxSamplesPerOutput = 100;
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The samples of the output's marker lines in output order, at most 100; time, environment and
// action are left for the caller. Lines that do not follow the grammar are skipped; reading
// stops at the first line longer than 1 MiB.
std::vector<Sample> Parse(std::string_view output);

// The output without the lines whose trimmed text starts with "#METRIC", and how many were
// removed. Carriage-return line ends stay as they were.
std::pair<std::string, int> StripMarkers(std::string_view output);

// A number as the marker lines write it: optional sign, decimal digits with optional fraction
// and exponent, hexadecimal floats with a binary exponent, and NaN, Inf or Infinity in any
// case. Nothing may follow; out of range is refused.
std::optional<double> ParseNumber(std::string_view text);

}  // namespace vl::envmetrics
