/*
 * Builds charts as HTML strings, each a figure with an inline SVG and a legend. The three chart
 * functions follow the same path: return an empty string if there is nothing to draw, choose the
 * axis top, call frameStart, append curves or bars with their x labels, and call frameEnd. That
 * order matters, since frameStart opens the figure and svg elements that frameEnd closes. All
 * coordinates are in one fixed drawing area, so data is scaled to it here.
 */
#include "loadgen/charts.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "loadgen/page.h"

namespace vl::loadgen {

namespace {

constexpr int kW = 900, kH = 280;
// kRight is kLeft + kPlotW, and the plot's upper edge is kBase - kPlotH = 16. The same numbers are
// written out in the markup of frameStart and frameEnd, and the copies have to change together.
constexpr double kLeft = 62, kRight = 882, kBase = 246, kPlotW = 820, kPlotH = 230;

// SVG y grows downwards, so larger values get a smaller y: 0 lands on 246 and top on 16. A top of
// 0 puts everything on the base line instead of dividing by zero.
double yOf(double v, double top) { return top <= 0 ? kBase : kBase - kPlotH * v / top; }

struct legendKey {
  std::string color, name, unit;
};

// The caption, the svg element, the grid and its left labels (and right ones when rightTop > 0).
void frameStart(std::string& out, std::string_view title, double leftTop, double rightTop) {
  out += "<figure class=\"chart\"><figcaption>" + esc(title) + "</figcaption>";
  out += Sprintf(
      "<svg viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"%s\" "
      "preserveAspectRatio=\"none\">",
      kW, kH, esc(title));
  // Five lines at quarters of the height, from the base line up; each label is the same quarter of
  // its axis top.
  for (int k = 0; k <= 4; k++) {
    double y = kBase - kPlotH * k / 4;
    out += Sprintf("<line class=\"grid\" x1=\"62\" y1=\"%.1f\" x2=\"882\" y2=\"%.1f\"/>", y, y);
    out += Sprintf("<text class=\"tick\" x=\"56\" y=\"%.1f\" text-anchor=\"end\">%s</text>", y + 4,
                   fmtNum(leftTop * k / 4));
    if (rightTop > 0) {
      out += Sprintf("<text class=\"tick\" x=\"886\" y=\"%.1f\" text-anchor=\"start\">%s</text>",
                     y + 4, fmtNum(rightTop * k / 4));
    }
  }
}

// The axes come after the data because SVG paints in document order, which keeps them on top of
// filled areas and bars.
void frameEnd(std::string& out, const std::vector<legendKey>& keys) {
  out +=
      "<line class=\"axis\" x1=\"62\" y1=\"16\" x2=\"62\" y2=\"246\"/>"
      "<line class=\"axis\" x1=\"62\" y1=\"246\" x2=\"882\" y2=\"246\"/>";
  out += "</svg><div class=\"legend\">";
  for (const auto& k : keys) {
    out += "<span class=\"key\"><i style=\"background:" + k.color + "\"></i>" + esc(k.name) +
           " <em>(" + esc(k.unit) + ")</em></span>";
  }
  out += "</div></figure>";
}

// points must be "x,y " pairs, each with a trailing space: the polygon needs it before its closing
// corner. x0 and x1 are the x of the first and last point, so the sides of the filled area drop
// straight to the base line.
void curve(std::string& out, const std::string& points, double x0, double x1,
           std::string_view color, bool fill) {
  if (fill) {
    out += Sprintf("<polygon class=\"area\" fill=\"%s\" points=\"%.1f,%.1f %s%.1f,%.1f\"/>", color,
                   x0, kBase, points, x1, kBase);
  }
  std::string line = points;
  if (!line.empty() && line.back() == ' ') line.pop_back();
  out += Sprintf("<polyline class=\"line\" stroke=\"%s\" points=\"%s\"/>", color, line);
}

}  // namespace

// Rounds an axis top up to the next pleasant step: 230 has p = 100, and 2.5 is the first factor
// that reaches it, giving 250. Zero or less gives 0, which yOf and frameStart take as no scale.
double niceMax(double x) {
  if (x <= 0) return 0;
  double p = std::pow(10, std::floor(std::log10(x)));
  for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 7.5, 10.0}) {
    if (m * p >= x) return m * p;
  }
  return 10 * p;
}

std::string trimFloat(double x) {
  std::string s = Sprintf("%.1f", x);
  // 2.0 becomes "2", while 2.5 stays as it is.
  if (s.size() > 1 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Largest unit first: 1500 gives "1.5k", 12.4 gives "12", 2.5 stays "2.5", and zero or less gives
// "0".
std::string fmtNum(double x) {
  if (x >= 1000000) return trimFloat(x / 1000000) + "M";
  if (x >= 1000) return trimFloat(x / 1000) + "k";
  if (x >= 10) return Sprintf("%.0f", x);
  if (x > 0) return trimFloat(x);
  return "0";
}

// Takes seconds: 75 gives "1:15" and 3725 gives "1:02:05".
std::string fmtHMSInt(int64_t s) {
  if (s < 3600) return Sprintf("%d:%02d", s / 60, s % 60);
  return Sprintf("%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
}

// Draws all series over shared x values in seconds, each scaled to the left or right axis. xs must
// be ascending, as its last entry is taken as the maximum; the x axis starts at 0, not at the
// first entry.
std::string lineChart(std::string_view title, std::string_view leftUnit, std::string_view rightUnit,
                      const std::vector<int64_t>& xs, const std::vector<series>& ss) {
  if (xs.empty()) return "";
  std::vector<const series*> kept;
  for (const auto& s : ss) {
    // Values are paired with xs by index below, so a series of another length is dropped.
    if (s.Vals.size() == xs.size()) kept.push_back(&s);
  }
  if (kept.empty()) return "";
  double lmax = 0, rmax = 0;
  for (const auto* s : kept) {
    double& m = s->Right ? rmax : lmax;
    for (double v : s->Vals) m = std::max(m, v);
  }
  double ltop = niceMax(lmax), rtop = niceMax(rmax);
  double xmax = static_cast<double>(xs.back());
  // A single sample at 0 would otherwise make xOf divide by zero.
  if (xmax <= 0) xmax = 1;
  auto xOf = [&](double v) { return kLeft + kPlotW * v / xmax; };
  std::string out;
  frameStart(out, title, ltop, rtop);
  auto step = static_cast<int64_t>(std::round(xmax / 6));
  // For an xmax under 3 the sixth rounds to 0, and the label loop would never end.
  if (step < 1) step = 1;
  for (int64_t t = 0; static_cast<double>(t) <= xmax; t += step) {
    out += Sprintf("<text class=\"tick\" x=\"%.1f\" y=\"264\" text-anchor=\"middle\">%s</text>",
                   xOf(static_cast<double>(t)), fmtHMSInt(t));
  }
  std::vector<legendKey> keys;
  for (const auto* s : kept) {
    double top = s->Right ? rtop : ltop;
    std::string pts;
    for (size_t j = 0; j < xs.size(); j++) {
      pts += Sprintf("%.1f,%.1f ", xOf(static_cast<double>(xs[j])), yOf(s->Vals[j], top));
    }
    curve(out, pts, xOf(static_cast<double>(xs.front())), xOf(static_cast<double>(xs.back())),
          s->Color, s->Fill);
    keys.push_back({s->Color, s->Name, std::string(s->Right ? rightUnit : leftUnit)});
  }
  frameEnd(out, keys);
  return out;
}

std::string barChart(std::string_view title, const std::vector<std::string>& labels,
                     const std::vector<int64_t>& counts, std::string_view color) {
  if (counts.empty()) return "";
  int64_t top = *std::max_element(counts.begin(), counts.end());
  // Without a positive count there is nothing to show, and the bar heights below divide by top.
  if (top <= 0) return "";
  std::string out;
  frameStart(out, title, static_cast<double>(top), 0);
  size_t n = counts.size();
  double slot = kPlotW / static_cast<double>(n);
  // A bar takes 80 % of its slot but at least one unit, which takes effect above 656 bars.
  double width = std::max(0.8 * slot, 1.0);
  for (size_t i = 0; i < n; i++) {
    double h = kPlotH * static_cast<double>(counts[i]) / static_cast<double>(top);
    out += Sprintf(
        "<rect class=\"bar\" fill=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
        "height=\"%.1f\">",
        color, kLeft + static_cast<double>(i) * slot + (slot - width) / 2, kBase - h, width, h);
    // labels may be shorter than counts; the bars beyond it get no tooltip.
    if (i < labels.size()) {
      out += Sprintf("<title>%s: %d samples</title>", esc(labels[i]), counts[i]);
    }
    out += "</rect>";
  }
  // Labels every eighth of the bars: 40 bars get one label in five, and fewer than 16 are all
  // labelled.
  size_t every = std::max<size_t>(n / 8, 1);
  for (size_t i = 0; i < n && i < labels.size(); i += every) {
    out += Sprintf("<text class=\"tick\" x=\"%.1f\" y=\"264\" text-anchor=\"middle\">%s</text>",
                   kLeft + static_cast<double>(i) * slot + slot / 2, esc(labels[i]));
  }
  frameEnd(out, {{std::string(color), "samples", "count"}});
  return out;
}

// Plots response time against percentile on a linear x axis, so the 50th lies at 62 + 410 = 472.
std::string percentileChart(std::string_view title, Aggregate& agg, std::string_view color) {
  if (agg.Count == 0) return "";
  // The steps get finer towards 100, where the slowest responses bend the curve most.
  static constexpr double kPs[] = {0,  10, 20, 30, 40, 50, 60,   70, 80,   85,   90,
                                   92, 94, 95, 96, 97, 98, 98.5, 99, 99.5, 99.9, 100};
  double vals[std::size(kPs)];
  double maxv = 0;
  for (size_t i = 0; i < std::size(kPs); i++) {
    vals[i] = agg.Percentile(kPs[i]);
    maxv = std::max(maxv, vals[i]);
  }
  double top = niceMax(maxv);
  std::string out;
  frameStart(out, title, top, 0);
  std::string pts;
  for (size_t i = 0; i < std::size(kPs); i++) {
    pts += Sprintf("%.1f,%.1f ", kLeft + kPlotW * kPs[i] / 100, yOf(vals[i], top));
  }
  // kPs runs from exactly 0 to 100, so the curve ends at kLeft and kRight and the area closes
  // under it.
  curve(out, pts, kLeft, kRight, color, true);
  for (double p : {0.0, 25.0, 50.0, 75.0, 90.0, 100.0}) {
    out += Sprintf("<text class=\"tick\" x=\"%.1f\" y=\"264\" text-anchor=\"middle\">%s%%</text>",
                   kLeft + kPlotW * p / 100, trimFloat(p));
  }
  frameEnd(out, {{std::string(color), "response time", "ms"}});
  return out;
}

}  // namespace vl::loadgen
