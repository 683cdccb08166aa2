// Wall-clock times and their text forms.
//
// A zero Time (the clock's epoch value) stands for "no time", written as 0001-01-01T00:00:00Z as
// the product's stored documents expect.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// RFC 3339 in the local zone with its offset ("Z" for UTC), with fractional seconds only when
// they are non-zero (trailing zeros dropped).
std::string FormatRFC3339Nano(Time t);
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(Time t);
// The same in UTC.
std::string FormatRFC3339NanoUTC(Time t);
// Parses RFC 3339 with optional fraction and a "Z" or ±hh:mm offset. A Time holds about
// 1677-09-21 to 2262-04-11 (besides the zero time); other years are a parse error.
Result<Time> ParseRFC3339(std::string_view s);

// "2006/01/02 15:04:05" in the local zone (the log line prefix).
std::string FormatLogStamp(Time t);
// HTTP date (RFC 7231 IMF-fixdate, always GMT).
std::string FormatHTTPDate(Time t);
// Refuses dates outside what a Time holds.
Result<Time> ParseHTTPDate(std::string_view s);

int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
// Outside what a Time holds, gives Time::min() or Time::max() rather than wrapping.
Time FromUnix(int64_t seconds, int64_t nanos = 0);

}  // namespace vl
