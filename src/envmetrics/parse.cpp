/*
 * Extracts metric samples from text output and can remove the lines that carried them. Parse cuts
 * the output into lines, keeps those that start with the marker and hands the rest of each to
 * ParseLine, which separates name, labels and value and leaves the value to ParseNumber. A
 * malformed metric line is dropped without an error. StripMarkers works on its own and is looser:
 * a line starting "#METRICS" is removed there, though Parse takes no sample from it. Nothing is
 * shared between calls.
 */
#include "envmetrics/parse.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace vl::envmetrics {
namespace {

constexpr std::string_view kMarker = "#METRIC";

// The rune starting at s[i] and its width; invalid UTF-8 reads as one byte that is no space.
std::pair<char32_t, size_t> RuneAt(std::string_view s, size_t i) { return DecodeRune(s.substr(i)); }

// The width of the space rune that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t w = 1; w <= 3 && w <= end; w++) {
    auto [r, n] = RuneAt(s, end - w);
    if (n == w) return IsSpaceRune(r) ? w : 0;
  }
  return 0;
}

std::string_view Trim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = RuneAt(s, i);
    if (!IsSpaceRune(r)) break;
    i += n;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    size_t w = SpaceBefore(s, s.size());
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

// Runs of non-space text.
std::vector<std::string_view> Fields(std::string_view s) {
  // The fields are views into s and live only as long as its text. A start of npos means the scan
  // is between fields.
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = RuneAt(s, i);
    if (IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool IdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

// Checks the metric's name: "cpu_1" passes, while "1cpu", "cpu-1" and an empty name don't.
bool ValidName(std::string_view s) {
  if (s.empty() || !IdentStart(s[0])) return false;
  for (char c : s) {
    if (!IdentChar(c)) return false;
  }
  return true;
}

// Every name="value" pair of a label block, scanned left to right as a regular expression
// search would find them; whatever lies between pairs is ignored.
Labels ScanLabels(std::string_view block) {
  Labels out;
  size_t i = 0;
  while (i < block.size()) {
    // Steps over anything that can't begin a name, so 9x="1" yields the label x.
    if (!IdentStart(block[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < block.size() && IdentChar(block[j])) j++;
    // A pair starting anywhere inside this name would end its name at j as well.
    if (j + 1 >= block.size() || block[j] != '=' || block[j + 1] != '"') {
      i = j;
      continue;
    }
    size_t close = block.find('"', j + 2);
    if (close == std::string_view::npos) break;  // no later pair can close either
    // The value is everything up to the next quote, with no escapes read. A repeated name
    // overwrites the earlier one, so a="1",a="2" leaves 2.
    out[std::string(block.substr(i, j - i))] = std::string(block.substr(j + 2, close - j - 2));
    i = close + 1;
  }
  return out;
}

// The text after the marker.
std::optional<Sample> ParseLine(std::string_view rest) {
  Sample s;
  std::string_view name, value;
  // Two forms are read: cpu 1.5 and cpu{core="0"} 1.5. Whatever follows the value is ignored in
  // both.
  size_t open = rest.find('{');
  if (open == std::string_view::npos) {
    auto f = Fields(rest);
    if (f.size() < 2) return std::nullopt;
    name = f[0];
    value = f[1];
  } else {
    size_t close = rest.find('}');
    // A closing brace before the opening one must be refused here, or the length of the label
    // block would wrap around below.
    if (close == std::string_view::npos || close < open) return std::nullopt;
    s.Labels = ScanLabels(rest.substr(open + 1, close - open - 1));
    name = Trim(rest.substr(0, open));
    auto f = Fields(rest.substr(close + 1));
    if (f.empty()) return std::nullopt;
    value = f[0];
  }
  if (!ValidName(name)) return std::nullopt;
  auto v = ParseNumber(value);
  if (!v) return std::nullopt;
  s.Name = std::string(name);
  s.Value = *v;
  return s;
}

bool MarkerLine(std::string_view trimmed) {
  if (!trimmed.starts_with(kMarker)) return false;
  // A bare marker counts as a metric line, but ParseLine then finds no name or value and gives no
  // sample.
  if (trimmed.size() == kMarker.size()) return true;
  auto b = static_cast<unsigned char>(trimmed[kMarker.size()]);
  return IsSpaceRune(b);
}

// Moves i past the digits and tells whether there were any, so the caller can accept a number with
// digits on just one side of the point.
bool DecimalDigits(std::string_view s, size_t& i, bool hex) {
  size_t start = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                          (hex && std::isxdigit(static_cast<unsigned char>(s[i])))))
    i++;
  return i > start;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Only a is lowered, so b must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
  std::string_view s = text;
  bool neg = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // A signed nan is not accepted: it falls through to the digit check and fails there.
  if (!sign && EqualFold(s, "nan")) return std::nan("");
  // The syntax is checked here; strtod then converts with correct rounding.
  size_t i = 0;
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  bool int_digits = DecimalDigits(s, i, hex);
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    i++;
    frac_digits = DecimalDigits(s, i, hex);
  }
  // "5." and ".5" pass, a lone "." doesn't.
  if (!int_digits && !frac_digits) return std::nullopt;
  // In hexadecimal, e is a digit, so the exponent is marked by p.
  char exp = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == exp) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t e = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    if (i == e) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its binary exponent
  }
  // The whole text must be used up, so "12ms" is refused rather than read as 12.
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating NUL, which a view doesn't promise. The copy is of text, not s, so
  // the sign is still there.
  std::string copy(text);
  double v = std::strtod(copy.c_str(), nullptr);
  // Infinity here means overflow, as with "1e999"; infinities written out were returned earlier.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

std::vector<Sample> Parse(std::string_view output) {
  std::vector<Sample> out;
  size_t pos = 0;
  while (pos < output.size() && out.size() < kMaxSamplesPerOutput) {
    size_t nl = output.find('\n', pos);
    bool last = nl == std::string_view::npos;
    size_t end = last ? output.size() : nl;
    // A line that fills the whole reading buffer without its line feed is too long.
    size_t len = end - pos;
    // Ends the parse instead of skipping the line: later metrics are lost and earlier samples
    // kept. A last line without a line feed may be one byte longer.
    if (last ? len > kMaxLineBytes : len >= kMaxLineBytes) break;
    std::string_view line = Trim(output.substr(pos, len));
    pos = last ? output.size() : nl + 1;
    if (!MarkerLine(line)) continue;
    if (auto s = ParseLine(Trim(line.substr(kMarker.size())))) out.push_back(std::move(*s));
  }
  return out;
}

std::pair<std::string, int> StripMarkers(std::string_view output) {
  // Text without the marker comes back byte for byte, so mixed line endings survive only on this
  // path.
  if (output.find(kMarker) == std::string_view::npos) return {std::string(output), 0};
  // One CRLF anywhere makes every line break in the result CRLF.
  bool crlf = output.find("\r\n") != std::string_view::npos;
  std::string text;
  text.reserve(output.size());
  for (size_t i = 0; i < output.size(); i++) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }
  std::string out;
  out.reserve(text.size());
  int removed = 0;
  bool first = true;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (Trim(line).starts_with(kMarker)) {
      removed++;
    } else {
      // The break is written before each kept line except the first, so a removed line leaves no
      // gap: "a", "#METRIC x 1", "b" become "a" and "b" with a count of 1. A final line feed
      // survives as an empty last line.
      if (!first) out += crlf ? "\r\n" : "\n";
      out += line;
      first = false;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return {out, removed};
}

}  // namespace vl::envmetrics
