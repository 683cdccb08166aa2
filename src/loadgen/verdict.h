// The verdict of a finished run's criteria, and its JUnit file for CI servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "loadgen/stats.h"

namespace vl::loadgen {

// Judges the criteria against the finished run's statistics, whose comparison with the
// baseline is already filled in; nothing when there are no criteria. Never fails: a figure that
// cannot be measured is a failed result with its reason.
std::optional<Verdict> Evaluate(const std::vector<Criterion>& criteria, const Statistics& st);

// The JUnit document of a run (declaration line, two-space indent, final newline).
std::string JUnitText(const Statistics& st);
// Writes JUnitText at path (mode 0644, replacing an earlier file).
vl::Result<void> WriteJUnit(const std::string& path, const Statistics& st);

}  // namespace vl::loadgen
