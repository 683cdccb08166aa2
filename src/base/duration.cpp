/*
 * Turns nanosecond counts into text such as 1h2m3s and back, and rounds them. Formatting fills a
 * fixed buffer from its end backwards, because repeated division yields the last digit first.
 * Parsing adds up pairs of number and unit in unsigned integers and checks the limit before a
 * value can wrap. Both keep the sign apart from the magnitude, since the most negative count has
 * no positive counterpart in 64 bits.
 */
#include "base/duration.h"

#include <limits>

namespace vl {
namespace {

// Writes v/10^prec with trailing zeros of the fraction removed into buf ending at w; returns the
// new start position and the integer part left in v.
size_t FormatFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* out) {
  // Stays false through the trailing zeros. For v = 1500 and prec = 3 the two zeros are skipped,
  // "5" and the point are written, and 1 is left as the integer part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  *out = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, yet a full minute must read "1m0s".
  if (v == 0) {
    w--;
    buf[w] = '0';
  } else {
    while (v > 0) {
      w--;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, -2562047h47m16.854775808s, takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned value gives the right magnitude even for the most negative count, where
  // signed negation would overflow.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves the place of the letter before "s", which the branches below fill in.
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // For 3723 seconds the nine fraction digits are all zero and u becomes 3723. That leaves 3
    // seconds, then 62 minutes, which split into 2 minutes and 1 hour: "1h2m3s".
    w = FormatFrac(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

// Units may come in any order and may repeat, as their values are simply added. For "-1.5h", whole
// is 1 and the fraction 5/10, giving 3.6e12 + 1.8e12 ns before the sign is applied.
Result<Duration> ParseDuration(std::string_view text) {
  // Integers throughout, so that every text FormatDuration writes reads back exactly.
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of the most negative value
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying, so that whole * 10 + 9 still fits in 64 bits.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
      i++;
      pre = true;
    }
    // The fraction as frac / scale; digits past the 24th cannot move the result by a
    // nanosecond and are read but ignored.
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      int digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // With at most 24 digits, frac * mult stays below 3.6e36, within the range of 128 bits.
        if (digits < 24) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
          digits++;
        }
        i++;
        post = true;
      }
    }
    // ".5s" and "5.s" are accepted; a point with no digit on either side is not.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Fail("time: missing unit in duration " + Quote(orig));
    // The unit reaches to the next digit or point, so a sign inside the text becomes part of it:
    // "1h-5m" fails on the unknown unit "h-".
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    // The byte pairs below are the UTF-8 forms of the micro sign U+00B5 and the Greek letter mu
    // U+03BC, which look alike.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60000000000ULL;
    else if (unit == "h")
      mult = 3600000000000ULL;
    else
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    if (whole > kLimit / mult) return invalid();
    // The division drops what is below a nanosecond: "1.9ns" gives 1.
    unsigned __int128 v = static_cast<unsigned __int128>(whole) * mult + frac * mult / scale;
    v += total;
    if (v > kLimit) return invalid();
    total = static_cast<uint64_t>(v);
  }
  // A total of 2^63 is valid only here, where it becomes the most negative count. The positive
  // range ends one lower.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// Works from the remainder r. For 1.5s and m = 1s, r is 500ms, twice r is not below m, and the
// result is 2s; -1.5s gives -2s in the same way. An m of zero or less returns d unchanged.
Duration RoundDuration(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  int64_t r = d.count() % m.count();
  if (d.count() < 0) {
    r = -r;
    if (r + r < m.count()) return d + Duration(r);
    return d - m + Duration(r);
  }
  if (r + r < m.count()) return d - Duration(r);
  return d + m - Duration(r);
}

}  // namespace vl
