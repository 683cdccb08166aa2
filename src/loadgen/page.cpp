/*
 * Supplies the building blocks that load-test pages are put together from: the document head with
 * its inline styles, tiles, and text forms of numbers, durations and dates. The functions return
 * strings or a view of constant text and keep no state, so they can be called in any order.
 * Escaping happens where plain text enters markup, inside pageHead and tile, while a tile's value
 * and class go in as given. The three date functions share one helper and differ just in their
 * layout.
 */
#include "loadgen/page.h"

#include <cmath>
#include <ctime>

#include "base/format.h"
#include "base/strings.h"

namespace vl::loadgen {

namespace {

// Light palette first; the dark one follows the reader's preference. Print drops the page
// colour and the scrolling so that the widest table fits an A4 page.
constexpr std::string_view kStyle = R"css(
:root{--bg:#f8fafc;--card:#ffffff;--ink:#0f172a;--muted:#475569;--line:#e2e8f0;--line-strong:#cbd5e1;--accent:#0369a1;--ok:#047857;--bad:#b91c1c;--warn:#b45309;--warn-bg:#fffbeb;--ok-bg:#ecfdf5;--grid:rgba(15,23,42,.10);color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--bg:#0f172a;--card:#1e293b;--ink:#f1f5f9;--muted:#94a3b8;--line:#334155;--line-strong:#475569;--accent:#38bdf8;--ok:#6ee7b7;--bad:#fca5a5;--warn:#fcd34d;--warn-bg:rgba(180,83,9,.15);--ok-bg:rgba(4,120,87,.15);--grid:rgba(226,232,240,.12)}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--ink);font:15px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
.wrap{max-width:1180px;margin:0 auto;padding:0 20px}
section.wrap{margin-top:26px}
header{background:var(--card);border-bottom:1px solid var(--line);padding:22px 0 18px}
h1{margin:0 0 4px;font-size:26px;line-height:1.25;overflow-wrap:anywhere}
h2{margin:0 0 12px;font-size:18px}
.sub{margin:0 0 6px;color:var(--muted)}
.meta{margin:0;color:var(--muted);font-size:14px;overflow-wrap:anywhere}
.sep{margin:0 8px;color:var(--line-strong)}
code{font:13px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;overflow-wrap:anywhere}
.warn{margin:14px 0 12px;padding:10px 14px;border:1px solid var(--warn);border-left-width:4px;border-radius:8px;background:var(--warn-bg)}
.tiles{display:grid;grid-template-columns:repeat(auto-fit,minmax(165px,1fr));gap:12px}
.tile{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:12px 14px;display:flex;flex-direction:column;gap:2px;min-width:0}
.tlabel{font-size:11px;font-weight:600;letter-spacing:.06em;text-transform:uppercase;color:var(--muted)}
.tvalue{font-size:26px;font-weight:650;line-height:1.2;font-variant-numeric:tabular-nums}
.tvalue small{font-size:13px;font-weight:500;color:var(--muted);margin-left:2px}
.tnote{font-size:12px;color:var(--muted)}
.tile.ok .tvalue{color:var(--ok)}
.tile.bad{border-color:var(--bad)}
.tile.bad .tvalue{color:var(--bad)}
.tile.warnv{border-color:var(--warn)}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(430px,1fr));gap:14px;margin-bottom:14px}
@media (max-width:720px){.charts{grid-template-columns:1fr}}
.chart{margin:0;background:var(--card);border:1px solid var(--line);border-radius:10px;padding:12px 14px 10px;min-width:0}
.chart figcaption{font-size:14px;font-weight:600;margin-bottom:6px}
.chart svg{display:block;width:100%;height:210px;overflow:visible}
.chart .grid{stroke:var(--grid);stroke-width:1}
.chart .axis{stroke:var(--line-strong);stroke-width:1}
.chart .tick{fill:var(--muted);font-size:13px}
.chart .line{fill:none;stroke-width:2;stroke-linejoin:round;vector-effect:non-scaling-stroke}
.chart .area{opacity:.16;stroke:none}
.chart .bar{opacity:.85}
.legend{display:flex;flex-wrap:wrap;gap:4px 14px;margin-top:6px;font-size:12px;color:var(--muted)}
.legend .key{display:inline-flex;align-items:center;gap:6px}
.legend i{display:inline-block;width:12px;height:3px;border-radius:2px}
.legend em{font-style:normal;opacity:.8}
.tscroll{overflow-x:auto;background:var(--card);border:1px solid var(--line);border-radius:10px}
table{border-collapse:collapse;width:100%;font-size:13.5px}
th,td{padding:7px 10px;border-bottom:1px solid var(--line);text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
thead th{position:sticky;top:0;background:var(--card);font-size:11px;font-weight:600;letter-spacing:.05em;text-transform:uppercase;color:var(--muted);border-bottom:1px solid var(--line-strong)}
th:first-child,td:first-child,tbody th,.lft{text-align:left}
tbody th{font-weight:600;overflow-wrap:anywhere}
tbody tr:last-child>*{border-bottom:0}
tr.total>*{font-weight:700;background:var(--bg);border-top:2px solid var(--line-strong)}
tr.total+tr.total>*{border-top:0}
.tiles+.charts{margin-top:14px}
tr.group>*{font-weight:700;background:var(--bg)}
td.bad{color:var(--bad);font-weight:700}
td.msg{text-align:left;white-space:normal;max-width:560px;overflow-wrap:anywhere}
.note{margin:10px 0 0;font-size:13px;color:var(--muted)}
.note.good{padding:10px 14px;border:1px solid var(--ok);border-radius:8px;background:var(--ok-bg);color:var(--ok)}
.note.badnote{padding:10px 14px;border:1px solid var(--bad);border-radius:8px;background:var(--warn-bg);color:var(--bad)}
.verdict{display:flex;flex-wrap:wrap;align-items:baseline;gap:10px;margin-bottom:12px;padding:12px 16px;border:1px solid;border-radius:10px;font-size:16px}
.verdict.pass{border-color:var(--ok);background:var(--ok-bg);color:var(--ok)}
.verdict.fail{border-color:var(--bad);background:var(--warn-bg);color:var(--bad)}
.verdict span{color:var(--ink);font-size:14px}
.crit .ok,.cmp .ok{color:var(--ok);font-weight:600}
.crit .bad,.cmp .bad{color:var(--bad);font-weight:600}
.crit .why,.cmp .why,.why{color:var(--muted);font-weight:400}
.tag{display:inline-block;padding:0 8px;border:1px solid var(--accent);border-radius:999px;color:var(--accent);font-size:11px;font-weight:600;line-height:18px;vertical-align:1px}
a{color:var(--accent)}
footer{margin:30px auto 24px;font-size:12px;color:var(--muted)}
@media print{
:root{--bg:#ffffff;--card:#ffffff;--ink:#0f172a;--muted:#475569;--line:#e2e8f0;--line-strong:#cbd5e1;--accent:#0369a1;--ok:#047857;--bad:#b91c1c;--warn:#b45309;--warn-bg:#fffbeb;--ok-bg:#ecfdf5;--grid:rgba(15,23,42,.10)}
@page{margin:12mm}
body{background:#fff;font-size:12px}
.wrap{max-width:none;padding:0}
header{border-bottom:1px solid #cbd5e1}
.chart,.tile,.tscroll,table,.verdict{break-inside:avoid;page-break-inside:avoid}
.charts{grid-template-columns:1fr 1fr}
.tscroll{overflow:visible}
thead th{position:static}
table,thead th{font-size:9.5px}
th,td,thead th{padding:4px 5px;letter-spacing:0}
thead th{text-transform:none;font-size:8.5px}
th,td{font-variant-numeric:normal}
td.msg{max-width:none}
}
)css";

// Formats t in the local zone as the day of the month followed by layout. The day is added in
// front by this function, so a layout starts with a space and must not name the day itself.
std::string localFormat(Time t, const char* layout) {
  // Floor rounds towards the past also for times before 1970, where plain truncation would move to
  // the next second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form fills the caller's own tm, so pages rendered on several threads do not
  // overwrite each other's result.
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  // Taken from the number rather than from strftime's %d, which would pad it: the second of the
  // month reads "2", not "02".
  return std::to_string(tm.tm_mday) + buf;
}

}  // namespace

// A short name for the shared escaper, so that page code has one place to change if the rule does.
// Text must pass through it once, as a second pass would turn &amp; into &amp;amp;.
std::string esc(std::string_view s) { return HTMLEscape(s); }

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view styleSheet() { return kStyle; }

// Stops after the closing head tag. The caller opens the body and closes both body and html, as
// renderReport does.
std::string pageHead(std::string_view title) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  // Escaped as a whole, so callers pass the title as plain text, not as markup.
  out += esc(title);
  out += "</title>\n<style>";
  // Inserted raw, since entities are not decoded inside a style element and escaping would break
  // the quoted font names.
  out += kStyle;
  out += "</style>\n</head>\n";
  return out;
}

// Label and note are plain text, but value is markup and cls a class name. A caller that puts
// outside text into either of those must escape it first.
std::string tile(std::string_view label, std::string_view value, std::string_view note,
                 std::string_view cls) {
  std::string out = "<div class=\"tile";
  // The leading space separates cls from the fixed class, and an empty cls leaves the attribute at
  // plain "tile".
  if (!cls.empty()) {
    out += " ";
    out += cls;
  }
  out += "\"><span class=\"tlabel\">" + esc(label) + "</span><span class=\"tvalue\">";
  // Not escaped, so that a value can carry a unit in a small tag, such as 12<small>ms</small>.
  out += value;
  out += "</span><span class=\"tnote\">" + esc(note) + "</span></div>";
  return out;
}

// Works on the decimal text rather than the number. Negating the lowest 64-bit value would
// overflow, while removing its minus sign from the text cannot.
std::string fmtInt(int64_t n) {
  std::string digits = std::to_string(n);
  std::string sign;
  // The sign is set aside so that grouping counts digits alone. Otherwise -123456 would be treated
  // as seven characters.
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  size_t len = digits.size();
  for (size_t i = 0; i < len; i++) {
    // A comma goes where the digits still to come are a multiple of three. For 1234567 that is
    // before index 1, with six left, and index 4, with three left. The test on i keeps 123 from
    // becoming ",123".
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return sign + out;
}

// 9.94 gives "9.9" and 12.4 gives "12".
std::string fmtMs(double ms) { return ms >= 10 ? Sprintf("%.0f", ms) : Sprintf("%.1f", ms); }

// Picks the form by size: tenths of a second under a minute, then minutes and seconds, then hours
// as well. From a minute up the fraction is dropped, not rounded, so 61.9 reads "1m 1s".
std::string fmtDur(double secs) {
  // Whole nanoseconds make the limits below exact integer comparisons. The value must fit 64 bits,
  // which allows about 292 years.
  auto ns = static_cast<int64_t>(secs * 1e9);
  double s = static_cast<double>(ns) / 1e9;
  if (ns < int64_t{60} * 1000000000) return Sprintf("%.1fs", s);
  int64_t whole = ns / 1000000000;
  if (ns < int64_t{3600} * 1000000000) return Sprintf("%dm %ds", whole / 60, whole % 60);
  // For 3725 seconds: 3725 / 3600 is 1 hour, 3725 / 60 is 62 and leaves 2 minutes, and 5 seconds
  // remain.
  return Sprintf("%dh %dm %ds", whole / 3600, (whole / 60) % 60, whole % 60);
}

// This form names the zone, so a report read elsewhere still gives an unambiguous time. The two
// shorter ones leave it out.
std::string fmtReportDate(Time t) { return localFormat(t, " %b %Y %H:%M:%S %Z"); }
std::string fmtDayMinute(Time t) { return localFormat(t, " %b %Y %H:%M"); }
std::string fmtShortDate(Time t) { return localFormat(t, " %b %H:%M"); }

}  // namespace vl::loadgen
