// The frame every load-test page shares: the document head with its inline style sheet (light
// and dark, print rules), the escaping rule, tiles, and the number and date formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vl::loadgen {

// The one escaping rule of the pages: & < > " ' become &amp; &lt; &gt; &#34; &#39;.
std::string esc(std::string_view s);

// "<!doctype html>" through the end of the head, with the title escaped as a whole.
std::string pageHead(std::string_view title);
// The inline style sheet.
std::string_view styleSheet();

// One tile: the label and note escaped, the value inserted as given (it may hold markup).
std::string tile(std::string_view label, std::string_view value, std::string_view note,
                 std::string_view cls);

// 1234567 -> "1,234,567".
std::string fmtInt(int64_t n);
// No decimals from 10 ms up, one below.
std::string fmtMs(double ms);
// "59.9s", "1m 1s", "1h 2m 5s".
std::string fmtDur(double secs);

// "2 Jan 2006 15:04:05 UTC" in the local zone.
std::string fmtReportDate(Time t);
// "2 Jan 2006 15:04" in the local zone.
std::string fmtDayMinute(Time t);
// "2 Jan 15:04" in the local zone.
std::string fmtShortDate(Time t);

}  // namespace vl::loadgen
