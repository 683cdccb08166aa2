/*
 * Converts nanosecond times to and from RFC 3339, HTTP and log text and Unix counts. Formatting
 * splits a time into whole seconds and a fraction and lets the C library work out the calendar
 * fields. Parsing checks fixed character positions, counts days with DaysFromCivil and passes the
 * sum through Checked, which refuses overflow. The zero time is handled apart in both RFC 3339
 * directions.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace vl {
namespace {

constexpr int64_t kNs = 1000000000LL;
// Go's zero time, 0001-01-01T00:00:00Z, in seconds relative to the Unix epoch.
constexpr int64_t kYear1 = -62135596800LL;

// Rounds the seconds down so that nsec is always 0 to 999999999. C++ division rounds toward zero,
// so one nanosecond before the epoch first gives 0 and -1, which the correction turns into -1 and
// 999999999.
void Split(Time t, int64_t* sec, int64_t* nsec) {
  int64_t n = t.time_since_epoch().count();
  int64_t s = n / kNs;
  int64_t r = n % kNs;
  if (r < 0) {
    r += kNs;
    s--;
  }
  *sec = s;
  *nsec = r;
}

// 500000000 becomes ".500000000" and then ".5". The trimming stops in time because a non-zero
// value has a non-zero digit.
std::string Frac(int64_t nsec) {
  if (nsec == 0) return "";
  std::string f = fmt::format(".{:09d}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string Format(Time t, bool nano, bool utc) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  int64_t sec, nsec;
  Split(t, &sec, &nsec);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano) out += Frac(nsec);
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken before the offset is made positive, so that hours and minutes both come
    // from a positive number: -12600 seconds gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Days from civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969: era 4, year 369 of the era, day 306 of the year, so doe is
  // 135080. Then 4 * 146097 + 135080 - 719468 is 0, the epoch.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes digits only, without sign or blanks. The length is checked before anything is read, so
// callers may ask for a position past the end; *out is written only on success.
bool Num(std::string_view s, size_t pos, size_t len, int* out) {
  if (pos + len > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// seconds*10^9 + nanos as a Time, or false when it lies outside what a Time holds (about
// 1677-09-21 to 2262-04-11).
bool Checked(int64_t seconds, int64_t nanos, Time* out) {
  // Carry a positive fraction of a negative second first: the earliest Time is such a sum.
  if (seconds < 0 && nanos > 0) {
    // The earliest Time is -9223372037 s plus 145224192 ns. Its seconds alone would overflow when
    // multiplied; as -9223372036 s and -854775808 ns both steps fit.
    seconds++;
    nanos -= kNs;
  }
  int64_t n;
  if (__builtin_mul_overflow(seconds, kNs, &n) || __builtin_add_overflow(n, nanos, &n)) {
    return false;
  }
  *out = Time(std::chrono::nanoseconds(n));
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return Format(t, true, false); }
std::string FormatRFC3339(Time t) { return Format(t, false, false); }
std::string FormatRFC3339NanoUTC(Time t) { return Format(t, true, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s));
  };
  int y, mo, d, h, mi, se;
  // The size test must stand before the direct indexing. The shortest accepted form,
  // "2006-01-02T15:04:05Z", has 20 characters.
  if (!Num(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Num(s, 5, 2, &mo) || s[7] != '-' ||
      !Num(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Num(s, 11, 2, &h) ||
      s[13] != ':' || !Num(s, 14, 2, &mi) || s[16] != ':' || !Num(s, 17, 2, &se)) {
    return bad();
  }
  // A leap second's 60 is accepted and counts as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded, and nsec
      // cannot overflow.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".25" has two digits, so 25 is multiplied by ten seven times, giving
    // 250000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Num(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Num(s, i + 4, 2, &om)) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
  int64_t sec = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  // Must come before Checked, which would refuse year 1 as out of range. This lets the text that
  // Format writes for the zero time read back as the zero time.
  if (sec == kYear1 && nsec == 0) return Time{};
  Time t;
  if (!Checked(sec, nsec, &t)) {
    return Fail(fmt::format("parsing time \"{}\": year outside the supported range", s));
  }
  return t;
}

std::string FormatLogStamp(Time t) {
  int64_t sec, nsec;
  Split(t, &sec, &nsec);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatHTTPDate(Time t) {
  int64_t sec, nsec;
  Split(t, &sec, &nsec);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  int d, y, h, mi, se;
  // The length test comes first because substr throws when its start lies past the end.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT" || !Num(s, 5, 2, &d) ||
      !Num(s, 12, 4, &y) || !Num(s, 17, 2, &h) || !Num(s, 20, 2, &mi) || !Num(s, 23, 2, &se)) {
    return Fail("invalid HTTP date");
  }
  int mo = 0;
  for (int k = 0; k < 12; k++) {
    if (s.substr(8, 3) == kMonths[k]) mo = k + 1;
  }
  if (mo == 0) return Fail("invalid HTTP date");
  Time t;
  if (!Checked(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se, 0, &t)) {
    return Fail("invalid HTTP date");
  }
  return t;
}

int64_t UnixSeconds(Time t) {
  int64_t sec, nsec;
  Split(t, &sec, &nsec);
  return sec;
}

int64_t UnixMillis(Time t) {
  // Rounds toward zero, where UnixSeconds rounds down: one nanosecond before the epoch is 0 here
  // and -1 there.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  if (Checked(seconds, nanos, &t)) return t;
  // Saturate rather than wrap: a far-future stamp stays in the far future.
  return seconds < 0 ? Time::min() : Time::max();
}

}  // namespace vl
