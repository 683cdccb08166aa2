// Durations as the product writes and reads them: "1h2m3s", "1.5s", "250ms", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

using Duration = std::chrono::nanoseconds;

// Largest unit first, no spaces: 1h2m3s, 1m30s, 1.5s, 250ms, 1.5µs, 0s.
std::string FormatDuration(Duration d);

// Parses a sequence of decimal numbers with units ("300ms", "-1.5h", "2h45m"). Units: ns, us
// (or µs), ms, s, m, h. Errors read like `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// Rounds d to the nearest multiple of m (halves away from zero).
Duration RoundDuration(Duration d, Duration m);

}  // namespace vl
