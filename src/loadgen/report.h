// The end of a native run: its Statistics built once, and the report folder written with
// statistics.json, junit.xml and one self-contained index.html (inline style and SVG; it loads
// nothing from anywhere, reads in light and dark, and prints cleanly).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "loadgen/stats.h"

namespace vl::loadgen {

// The run's statistics: the comparison with the baseline (when given) first, the verdict last.
// Sorts the collector's reservoirs; hold the run's collector lock.
Statistics BuildStatistics(Collector& c, const Suite& s, const Result& r,
                           std::string_view baselineRun, const std::optional<Statistics>& baseline,
                           const std::optional<TargetStats>& target);

// The page text of index.html.
std::string renderReport(Collector& c, const Suite& s, const Result& r, const Statistics& st);

struct ReportOutcome {
  Statistics stats;      // returned on every path: the verdict stands even when a write failed
  vl::Result<void> err;  // the first file-system failure
};
// Builds the statistics and writes the three files into dir (created with its parents). A
// failed junit.xml leaves index.html unwritten.
ReportOutcome WriteReport(const std::string& dir, Collector& c, const Suite& s, const Result& r,
                          std::string_view baselineRun, const std::optional<Statistics>& baseline,
                          const std::optional<TargetStats>& target);

// What a response code means: the transport codes' sentences, an HTTP status's reason phrase,
// else empty.
std::string codeMeaning(std::string_view code);

}  // namespace vl::loadgen
