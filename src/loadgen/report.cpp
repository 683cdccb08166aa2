/*
 * Turns a finished run into its figures and its report folder. WriteReport has BuildStatistics
 * condense the collector, suite and run result into one Statistics value, then writes that value
 * as JSON, as JUnit XML and as an HTML page. The page is one string that passes through the
 * section writers in reading order, each appending its own complete section or, for some, nothing
 * when there is no data. Text from the suite or the run is escaped as it is appended, while fixed
 * markup is not. The charts also read the collector directly, so it must still hold the same run
 * when the page is rendered.
 */
#include "loadgen/report.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "loadgen/charts.h"
#include "loadgen/compare.h"
#include "loadgen/page.h"
#include "loadgen/verdict.h"
#include "loadgen/watcher.h"

namespace vl::loadgen {

namespace {

// Markup, so it goes between the escaped facts without being escaped itself.
constexpr std::string_view kSep = "<span class=\"sep\">\u2022</span>";

// Appends the page's heading. The facts are gathered as plain text and escaped once when they are
// joined, so an entry must not contain markup.
void writeHeader(std::string& out, const Suite& s, const Result& r, const Statistics& st) {
  out += "<header><div class=\"wrap\"><h1>" + esc(s.Name) + "</h1>";
  if (!s.Description.empty()) out += "<p class=\"sub\">" + esc(s.Description) + "</p>";
  std::vector<std::string> facts;
  // Variables are filled in, so the reader sees the address that was used instead of a
  // placeholder.
  if (!s.BaseUrl.empty()) facts.push_back(expand(s.BaseUrl, s.Variables));
  const Load& l = s.Load;
  std::string model = Model(l);
  // Classic load is described by users, duration or loops, and ramp-up. The other models describe
  // themselves through Describe.
  if (model == "classic") {
    facts.push_back(Sprintf("%d virtual user(s)", l.Users));
    // A duration of at least one second takes the place of the loop count, so the two are never
    // shown together.
    facts.push_back(l.DurationSec >= 1 ? Sprintf("%ds duration", l.DurationSec)
                                       : Sprintf("%d loop(s) each", l.Loops));
    facts.push_back(Sprintf("%ds ramp-up", l.RampUpSec));
  } else {
    // Any model other than classic and open is labelled as stages here, so a new model needs its
    // own branch.
    facts.push_back((model == "open" ? std::string("open model") : std::string("stages")) + ": " +
                    Describe(l));
  }
  facts.push_back("started " + fmtReportDate(r.Started));
  facts.push_back("ran for " + fmtDur(st.durationSec));
  // A limit of 0 or less means no cap and shows nothing. Four significant digits keep 12.5 as it
  // is and print 10 without decimals.
  if (l.RpsLimit > 0) facts.push_back(Sprintf("capped at %.4g req/s", l.RpsLimit));
  out += "<p class=\"meta\">";
  for (size_t i = 0; i < facts.size(); i++) {
    if (i > 0) out += kSep;
    out += esc(facts[i]);
  }
  out += "</p>";
  // Placed in the header so that it is read before any of the totals it qualifies.
  if (!r.Complete) {
    out +=
        "<p class=\"warn\" role=\"status\"><strong>Incomplete run.</strong> This test was "
        "stopped before it finished, so the totals below cover only what had run by then "
        "\u2014 they are not comparable with a full run of the same suite.</p>";
  }
  out += "</div></header>";
}

// Appends the overall result and one row per criterion. A run without a verdict gets no section,
// rather than an empty one that could be taken for a pass.
void writeVerdict(std::string& out, const Statistics& st) {
  if (!st.verdict) return;
  const Verdict& v = *st.verdict;
  size_t met = std::count_if(v.Results.begin(), v.Results.end(),
                             [](const CriterionResult& r) { return r.Passed; });
  out += "<section class=\"wrap\">";
  out += v.Passed ? "<div class=\"verdict pass\" role=\"status\"><strong>Passed</strong>"
                  : "<div class=\"verdict fail\" role=\"status\"><strong>Failed</strong>";
  out += Sprintf(" <span>%d of %d criteria met</span></div>", met, v.Results.size());
  out +=
      "<div class=\"tscroll\"><table class=\"crit\"><thead><tr><th scope=\"col\" "
      "class=\"lft\">Criterion</th><th scope=\"col\">Measured</th><th scope=\"col\" "
      "class=\"lft\">Result</th></tr></thead><tbody>";
  for (const auto& r : v.Results) {
    std::string measured;
    // Nothing was measured in these cases and Actual is still 0, so a dash is shown instead of a
    // false figure. The reasons are matched by their text, so their wording must stay the same
    // where the results are made.
    if (!r.Criterion || r.Reason == "no samples" || r.Reason.starts_with("the target host")) {
      measured = "\u2014";
    } else {
      measured = fmtBound(r.Unit, r.Actual);
      // Both values are needed for the comparison, since a criterion can be judged without a
      // baseline.
      if (r.Baseline && r.WorsePct) {
        // The word carries the sign: a WorsePct of -12 is shown as 12% better, and 12 as 12%
        // worse.
        measured +=
            Sprintf(" (baseline %s; %s%% %s)", fmtBound(r.Unit, *r.Baseline),
                    fmtFigure(std::fabs(*r.WorsePct)), *r.WorsePct < 0 ? "better" : "worse");
      }
    }
    out += "<tr><th scope=\"row\" class=\"lft\">" + esc(r.Description) + "</th><td>" +
           esc(measured) + "</td><td class=\"lft\">";
    // The extra text comes from a different field on each side: Note explains a pass, Reason a
    // fail.
    if (r.Passed) {
      out += "<span class=\"ok\">pass</span>";
      if (!r.Note.empty()) out += " <span class=\"why\">" + esc(r.Note) + "</span>";
    } else {
      out += "<span class=\"bad\">fail</span>";
      if (!r.Reason.empty()) out += " <span class=\"why\">" + esc(r.Reason) + "</span>";
    }
    out += "</td></tr>";
  }
  out += "</tbody></table></div></section>";
}

// Appends the headline figures. The values may hold markup because tile inserts them as given,
// which works here because they are built from numbers and fixed tags.
void writeTiles(std::string& out, const Suite& s, const Statistics& st) {
  const LabelStats& t = st.total;
  std::string model = st.model;
  out += "<section class=\"wrap\"><div class=\"tiles\">";
  out += tile("Samples", fmtInt(t.samples), "requests completed", "");
  // A single failed sample is enough to colour the tile: the test is on a percentage above 0, not
  // on a threshold.
  out += tile("Errors", Sprintf("%s <small>(%.2f%%)</small>", fmtInt(t.errors), t.errorPct),
              "failed samples", t.errorPct > 0 ? "bad" : "ok");
  out +=
      tile("Throughput", Sprintf("%.1f<small>/s</small>", t.throughput), "requests per second", "");
  out += tile("Avg response", fmtMs(t.avgMs) + "<small>ms</small>", "mean across all steps", "");
  out += tile("95th percentile", fmtMs(t.p95Ms) + "<small>ms</small>", "19 in 20 were faster", "");
  // The colour bounds belong to the upper band: 0.70 is already a warning rather than bad, and
  // 0.85 is good.
  out += tile("Apdex", Sprintf("%.3f", t.apdex),
              Sprintf("%s \u00b7 T=%dms", t.apdexRating, s.Load.ApdexToleratedMs),
              t.apdex < 0.70   ? "bad"
              : t.apdex < 0.85 ? "warnv"
                               : "ok");
  // In a classic run without scenarios the tile is left out. Scenarios bring it back, as their
  // shares are counted in iterations.
  if (model != "classic" || !s.Scenarios.empty()) {
    out += tile("Iterations", fmtInt(st.iterations), "passes through the steps", "");
  }
  // Dropped iterations are shown just for the open model, where iterations fall due whether or not
  // a user is free. A 0 is shown too, since it confirms that the users sufficed.
  if (model == "open") {
    bool dropped = st.droppedIterations > 0;
    out += tile("Dropped", fmtInt(st.droppedIterations),
                dropped ? Sprintf("due, but all %d users were busy", s.Load.Users)
                        : std::string("every iteration found a free user"),
                dropped ? "bad" : "ok");
  }
  out += "</div></section>";
}

// Appends the charts over time and the distribution charts. The first group comes from the series
// in st, the second from the collector.
void writeCharts(std::string& out, Collector& c, const Suite& s, const Statistics& st) {
  // Leaves out the distribution charts as well, since they share this section.
  if (st.series.empty()) return;
  std::vector<int64_t> xs;
  // Each list gets one value per point in the loop below, so that they all line up with xs by
  // index.
  std::vector<double> tput, errs, avg, p95, mx, threads, recv, sent, planned;
  for (const auto& p : st.series) {
    xs.push_back(p.sec);
    tput.push_back(p.throughput);
    errs.push_back(p.errorRate);
    avg.push_back(p.avgMs);
    p95.push_back(p.p95Ms);
    mx.push_back(p.maxMs);
    threads.push_back(static_cast<double>(p.threads));
    recv.push_back(p.recvKBps);
    sent.push_back(p.sentKBps);
    // Planned users are whole, so 2.5 counts as 2. The small addition keeps a level that
    // arithmetic left just under a whole number, such as 2.9999999999, from dropping to 2.
    planned.push_back(std::floor(levelAt(s.Load, static_cast<double>(p.sec)) + 1e-9));
  }
  out += "<section class=\"wrap\"><h2>Over time</h2><div class=\"charts\">";
  out += lineChart(
      "Throughput and errors per second", "requests/s", "errors/s", xs,
      {{"Throughput", "#38bdf8", tput, true, false}, {"Errors", "#f87171", errs, false, true}});
  out += lineChart("Response time over time", "milliseconds", "", xs,
                   {{"Average", "#a78bfa", avg, true, false},
                    {"95th percentile", "#38bdf8", p95, false, false},
                    {"Max", "#f87171", mx, false, false}});
  std::vector<series> users = {{"Active users", "#34d399", threads, true, false},
                               {"Throughput", "#38bdf8", tput, false, true}};
  // The planned line is added just for stages. In the other models the values are computed but not
  // drawn.
  if (st.model == "stages") users.push_back({"Planned users", "#a78bfa", planned, false, false});
  out += lineChart("Active users and throughput", "users", "requests/s", xs, users);
  out += lineChart(
      "Bytes per second", "KB/s received", "KB/s sent", xs,
      {{"Received", "#38bdf8", recv, true, false}, {"Sent", "#34d399", sent, false, true}});
  out += "</div><h2>Distribution</h2><div class=\"charts\">";
  // Returns the count in each bucket and the width of one bucket in milliseconds.
  auto [counts, width] = c.Histogram(30);
  if (!counts.empty()) {
    std::vector<std::string> labels;
    for (size_t i = 0; i < counts.size(); i++) {
      std::string n = fmtNum(static_cast<double>(i) * width);
      // A label names the bucket's lower edge, so at a width of 20 the bucket with index 2 starts
      // at 40. The last one is marked with a plus because it also takes whatever is slower.
      labels.push_back(i + 1 == counts.size() ? n + "+ ms" : n + " ms");
    }
    out += barChart("Response time distribution", labels, counts, "#a78bfa");
  }
  // Drawn from the collector's total, as st holds just a few chosen percentiles.
  out += percentileChart("Response times by percentile", c.Total, "#38bdf8");
  out += "</div></section>";
}

// Appends one row of 16 cells. Their order must match the headings in writeStatsTable, since
// nothing else ties the two together.
void statsRow(std::string& out, const LabelStats& l, bool total) {
  out += total ? "<tr class=\"total\">" : "<tr>";
  out += "<th scope=\"row\">" + esc(l.label) + "</th>";
  out += "<td>" + fmtInt(l.samples) + "</td><td>" + fmtInt(l.errors) + "</td>";
  out += (l.errorPct > 0 ? "<td class=\"bad\">" : "<td>") + Sprintf("%.2f%%", l.errorPct) + "</td>";
  // Same order as the headings from Avg to Std dev. Swapping two values here would compile and put
  // figures under the wrong heading.
  for (double v : {l.avgMs, l.minMs, l.medianMs, l.p90Ms, l.p95Ms, l.p99Ms, l.maxMs, l.stdDevMs}) {
    out += "<td>" + fmtMs(v) + "</td>";
  }
  out += Sprintf("<td>%.2f</td><td>%.2f</td><td>%.2f</td>", l.throughput, l.receivedKBPerSec,
                 l.sentKBPerSec);
  // The rating goes into a title attribute, so quotes in it must be escaped too, which esc does.
  out += "<td title=\"" + esc(l.apdexRating) + "\">" + Sprintf("%.3f", l.apdex) + "</td></tr>";
}

void writeStatsTable(std::string& out, const Suite& s, const Statistics& st) {
  out +=
      "<section class=\"wrap\"><h2>Statistics by step</h2><div class=\"tscroll\"><table>"
      "<thead><tr>";
  for (const char* h :
       {"Step", "Samples", "Errors", "Error&nbsp;%", "Avg", "Min", "Median", "p90", "p95", "p99",
        "Max", "Std&nbsp;dev", "Req/s", "KB/s&nbsp;recv", "KB/s&nbsp;sent", "Apdex"}) {
    // Not escaped, because the headings are fixed text with &nbsp; entities that keep them on one
    // line.
    out += std::string("<th scope=\"col\">") + h + "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const auto& l : st.labels) statsRow(out, l, false);
  // The total uses the same row writer, so its columns cannot drift from those of the steps.
  statsRow(out, st.total, true);
  out +=
      "</tbody></table></div><p class=\"note\">Times are milliseconds. Apdex is scored against "
      "T=" +
      fmtInt(s.Load.ApdexToleratedMs) +
      "ms: a sample at or under T is satisfying, up to 4T tolerable, and anything slower "
      "\u2014 or any failure \u2014 frustrating.</p></section>";
}

// Compares the share each scenario was meant to get with the share it got. The two differ somewhat
// even in a normal run, because each iteration draws its scenario at random.
void writeScenarios(std::string& out, const Statistics& st) {
  if (st.scenarios.empty()) return;
  out +=
      "<section class=\"wrap\"><h2>Scenarios</h2><div class=\"tscroll\"><table><thead><tr><th "
      "scope=\"col\">Scenario</th><th scope=\"col\">Weight</th><th scope=\"col\">Asked "
      "for</th><th scope=\"col\">Iterations</th><th scope=\"col\">Share</th></tr></thead>"
      "<tbody>";
  for (const auto& sc : st.scenarios) {
    // The name is joined outside the format string, so a percent sign in it is not taken for a
    // placeholder.
    out += "<tr><th scope=\"row\">" + esc(sc.name) + "</th>" +
           Sprintf("<td>%d</td><td>%.1f%%</td><td>%s</td><td>%.1f%%</td></tr>", sc.weight,
                   sc.wantPct, fmtInt(sc.iterations), sc.sharePct);
  }
  out +=
      "</tbody></table></div><p class=\"note\">Each iteration picks one scenario at random, in "
      "proportion to its weight. A step that two scenarios share by name is one row in the "
      "statistics.</p></section>";
}

// Appends the response codes with the most frequent first. With no codes there is no section.
void writeCodesTable(std::string& out, const Statistics& st) {
  if (st.total.codes.empty()) return;
  // Copied into a vector because the statistics are const here and the rows need another order.
  std::vector<std::pair<std::string, int64_t>> codes(st.total.codes.begin(), st.total.codes.end());
  // Stable, so codes with equal counts stay in the order in which the statistics list them.
  std::stable_sort(codes.begin(), codes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  out +=
      "<section class=\"wrap\"><h2>Response codes</h2><div class=\"tscroll\"><table><thead><tr>"
      "<th scope=\"col\">Code</th><th scope=\"col\" class=\"lft\">Meaning</th><th "
      "scope=\"col\">Count</th><th scope=\"col\">Share</th></tr></thead><tbody>";
  for (const auto& [code, n] : codes) {
    // The share is of all samples: 5 out of 200 gives 2.50%. The test avoids a division by zero.
    double share = st.total.samples > 0
                       ? static_cast<double>(n) / static_cast<double>(st.total.samples) * 100
                       : 0;
    // A code that codeMeaning does not know gives an empty cell, and the row is kept.
    out += "<tr><th scope=\"row\"><code>" + esc(code) + "</code></th><td class=\"msg\">" +
           esc(codeMeaning(code)) + "</td><td>" + fmtInt(n) + "</td>" +
           Sprintf("<td>%.2f%%</td></tr>", share);
  }
  out += "</tbody></table></div></section>";
}

// Appends the failures of all steps in one list. Unlike the other tables this section appears even
// when empty, with a line saying that nothing failed.
void writeErrorsTable(std::string& out, const Statistics& st) {
  out += "<section class=\"wrap\"><h2>Failures</h2>";
  struct row {
    std::string label, message;
    int64_t count;
  };
  std::vector<row> rows;
  for (const auto& l : st.labels) {
    // Takes each failure that a label carries and sets no limit of its own, so the note under the
    // table relies on the labels' lists being cut to ten already.
    for (const auto& f : l.failures) rows.push_back({l.label, f.message, f.count});
  }
  if (rows.empty()) {
    out +=
        "<p class=\"note good\">No sample failed an assertion and no request failed to "
        "complete.</p></section>";
    return;
  }
  // Ranks across steps. Failures with equal counts keep the order of the steps they came from.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const row& a, const row& b) { return a.count > b.count; });
  out +=
      "<div class=\"tscroll\"><table><thead><tr><th scope=\"col\">Step</th><th scope=\"col\" "
      "class=\"lft\">Why it failed</th><th scope=\"col\">Count</th></tr></thead><tbody>";
  for (const auto& r : rows) {
    out += "<tr><th scope=\"row\">" + esc(r.label) + "</th><td class=\"msg\">" + esc(r.message) +
           "</td><td>" + fmtInt(r.count) + "</td></tr>";
  }
  out +=
      "</tbody></table></div><p class=\"note\">Only the ten most frequent failures per step "
      "are listed.</p></section>";
}

// Puts a step's checks into one line, separated by semicolons. Checks that are not set are
// skipped, and with none set the default rule is named, so the cell is never empty. The result is
// plain text that the caller escapes.
std::string assertions(const Assert& a) {
  std::vector<std::string> parts;
  if (!a.Status.empty()) parts.push_back(Sprintf("status in %v", a.Status));
  if (!a.BodyContains.empty()) {
    // Cut to 40 so that a long expected body does not swamp the row. The pattern below is treated
    // the same way.
    parts.push_back("body contains " + Quote(truncate(a.BodyContains, 40)));
  }
  if (!a.BodyMatches.empty()) parts.push_back("body matches /" + truncate(a.BodyMatches, 40) + "/");
  if (a.MaxMs > 0) parts.push_back(Sprintf("under %dms", a.MaxMs));
  if (parts.empty()) return "default (2xx/3xx)";
  return Join(parts, "; ");
}

// Appends one six-cell row per step. Numbering starts at 1 on each call, so every scenario counts
// its own steps.
void writeStepRows(std::string& out, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& st = steps[i];
    std::string think = "\u2014";
    // A maximum above 0 makes the pause a range: 500 and 1500 read as 500–1500ms. Without it 500
    // alone is a fixed 500ms, and 0 leaves the dash.
    if (st.ThinkTimeMaxMs > 0) {
      think = Sprintf("%d\u2013%dms", st.ThinkTimeMs, st.ThinkTimeMaxMs);
    } else if (st.ThinkTimeMs > 0) {
      think = Sprintf("%dms", st.ThinkTimeMs);
    }
    // The think time is built here from numbers and a fixed unit, so it is the one text cell that
    // needs no escaping.
    out += Sprintf("<tr><td>%d</td>", i + 1) + "<th scope=\"row\">" + esc(st.Name) +
           "</th><td><code>" + esc(st.Method) + "</code></td><td class=\"msg\"><code>" +
           esc(st.Url) + "</code></td><td>" + think + "</td><td class=\"msg\">" +
           esc(assertions(st.Assert)) + "</td></tr>";
  }
}

// Adds the cookie rule and the shape of each data set below the table. A Cookies value other than
// these three adds no line.
void writeSuiteNotes(std::string& out, const Suite& s) {
  if (s.Cookies == "user") {
    out += "<p class=\"note\">Cookies: each user keeps its own for the whole run</p>";
  } else if (s.Cookies == "loop") {
    out += "<p class=\"note\">Cookies: each user starts every loop with none</p>";
  } else if (s.Cookies == "off") {
    out += "<p class=\"note\">Cookies: none sent or kept</p>";
  }
  for (const auto& d : s.Data)
    out += "<p class=\"note\">Test data \u2014 " + esc(d.Shape()) + "</p>";
}

// Appends what was run: the suite's own steps first, then each scenario under a heading row.
void writeSuiteTable(std::string& out, const Suite& s) {
  out +=
      "<section class=\"wrap\"><h2>Suite definition</h2><div class=\"tscroll\"><table><thead>"
      "<tr><th scope=\"col\">#</th><th scope=\"col\">Step</th><th scope=\"col\">Method</th><th "
      "scope=\"col\" class=\"lft\">URL</th><th scope=\"col\">Think time</th><th scope=\"col\" "
      "class=\"lft\">Assertions</th></tr></thead><tbody>";
  writeStepRows(out, s.Steps);
  for (const auto& sc : s.Scenarios) {
    // The heading row spans six columns, which must follow the number of columns in the table
    // head.
    out += "<tr class=\"group\"><th colspan=\"6\" scope=\"rowgroup\" class=\"lft\">Scenario: " +
           esc(sc.Name) + " " + Sprintf("<span class=\"why\">weight %d</span>", sc.Weight) +
           "</th></tr>";
    writeStepRows(out, sc.Steps);
  }
  out += "</tbody></table></div>";
  writeSuiteNotes(out, s);
  out += "</section>";
}

}  // namespace

// Explains a result code: first the engine's own names for requests that got no response, then
// HTTP status numbers. Anything else gives an empty string.
std::string codeMeaning(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTransport[] = {
      {"TIMEOUT", "the request did not complete within the timeout"},
      {"CANCELLED", "the run was stopped while this request was in flight"},
      {"DNS_ERROR", "the host name did not resolve"},
      {"TLS_ERROR", "the TLS handshake failed"},
      {"BAD_REQUEST", "the step could not be turned into a valid request"},
      {"CONNECT_ERROR", "could not open a connection to the target"},
      {"TRANSPORT_ERROR", "the request failed below the HTTP layer"},
  };
  for (const auto& [c, m] : kTransport) {
    if (c == code) return std::string(m);
  }
  // Nine digits is the longest length that always fits an int, as 999999999 does, so stoi cannot
  // throw. A tenth digit could overflow. The digit check rules out signs and letters.
  if (!code.empty() && code.size() <= 9 && IsDigits(code)) {
    int n = std::stoi(std::string(code));
    // Leaves out codes made of zeros alone, such as 000, which are no status.
    if (n > 0) return std::string(http::StatusText(n));
  }
  return "";
}

// Gathers the run's figures into the value that all outputs are made from. Plain copies come first
// and derived parts last, because the comparison and the verdict are computed from st itself.
Statistics BuildStatistics(Collector& c, const Suite& s, const Result& r,
                           std::string_view baselineRun, const std::optional<Statistics>& baseline,
                           const std::optional<TargetStats>& target) {
  Statistics st;
  st.suite = s.Name;
  st.description = s.Description;
  st.cookies = s.Cookies;
  st.baseUrl = expand(s.BaseUrl, s.Variables);
  st.started = r.Started;
  st.ended = r.Ended;
  st.complete = r.Complete;
  st.iterations = r.Iterations;
  st.droppedIterations = r.Dropped;
  // The difference is counted in nanoseconds, hence the division by 1e9.
  st.durationSec = static_cast<double>((r.Ended - r.Started).count()) / 1e9;
  st.load = s.Load;
  st.total = labelStats(c.Total);
  st.series = c.Series();
  for (Aggregate* a : c.SortedLabels()) st.labels.push_back(labelStats(*a));
  for (const auto& d : s.Data) st.data.push_back(d.Shape());
  st.model = Model(s.Load);
  if (!s.Scenarios.empty()) {
    // w sums the weights and total the iterations. Weights of 3 and 1 ask for 75% and 25%, while
    // counts of 70 and 30 give shares of 70% and 30%.
    int64_t w = 0, total = 0;
    for (const auto& sc : s.Scenarios) w += sc.Weight;
    for (int64_t n : r.ScenarioIterations) total += n;
    for (size_t k = 0; k < s.Scenarios.size(); k++) {
      ScenarioStats ss;
      ss.name = s.Scenarios[k].Name;
      ss.weight = s.Scenarios[k].Weight;
      ss.wantPct = w > 0 ? static_cast<double>(ss.weight) / static_cast<double>(w) * 100 : 0;
      // The list of counts may be shorter than the list of scenarios, so the index is checked
      // before it is used.
      ss.iterations = k < r.ScenarioIterations.size() ? r.ScenarioIterations[k] : 0;
      ss.sharePct =
          total > 0 ? static_cast<double>(ss.iterations) / static_cast<double>(total) * 100 : 0;
      st.scenarios.push_back(std::move(ss));
    }
  }
  st.target = target;
  // Without a baseline the comparison stays empty. It needs the totals, labels and target set
  // above.
  if (baseline) st.comparison = Compare(baselineRun, "this run", 10, *baseline, st);
  // Must stay last: the criteria are judged on st as it stands, so a part filled in later would be
  // missing from the verdict.
  st.verdict = Evaluate(s.Criteria, st);
  return st;
}

// Builds the whole page in memory. The order of the calls is the order on the page, and c, s, r
// and st must belong to the same run. The name is passed to pageHead unescaped because that
// function escapes the title.
std::string renderReport(Collector& c, const Suite& s, const Result& r, const Statistics& st) {
  std::string out = pageHead("Load test report \u2014 " + s.Name);
  out += "<body>\n";
  writeHeader(out, s, r, st);
  writeVerdict(out, st);
  writeTiles(out, s, st);
  writeCharts(out, c, s, st);
  writeTargetSection(out, st.target);
  writeComparisonSection(out, st.comparison);
  writeStatsTable(out, s, st);
  writeScenarios(out, st);
  writeCodesTable(out, st);
  writeErrorsTable(out, st);
  writeSuiteTable(out, s);
  out += "<footer><p>Generated by the velmora's built-in load-test engine on " +
         esc(fmtReportDate(r.Ended)) +
         ". Raw samples are in <code>result.jtl</code> (JMeter CSV format); these figures are "
         "also in <code>statistics.json</code>.</p></footer>";
  out += "\n</body>\n</html>\n";
  return out;
}

namespace {

// The report's files into `dir`, which exists; the first failure is the error.
vl::Result<void> writeReportFiles(const std::string& dir, Collector& c, const Suite& s,
                                  const Result& r, const Statistics& st) {
  // A record JSON cannot hold leaves statistics.json out; the other files still follow.
  if (auto text = EncodeStatistics(st)) {
    // A failed write ends the function, so the files after it are not written either.
    if (auto w = WriteFile(JoinPath(dir, "statistics.json"), *text, 0644); !w)
      return Fail(Errorf("writing statistics.json: %w", w.error()));
  }
  if (auto w = WriteJUnit(JoinPath(dir, "junit.xml"), st); !w)
    return Fail(Errorf("writing junit.xml: %w", w.error()));
  // Written last, so a folder that has the page has already been through the steps for the other
  // files.
  if (auto w = WriteFile(JoinPath(dir, "index.html"), renderReport(c, s, r, st), 0644); !w)
    return Fail(Errorf("writing index.html: %w", w.error()));
  return Ok();
}

}  // namespace

// Builds the statistics and writes the report folder. The statistics are returned in any case,
// since they are complete before the disk is touched, and err tells separately whether the files
// were written.
ReportOutcome WriteReport(const std::string& dir, Collector& c, const Suite& s, const Result& r,
                          std::string_view baselineRun, const std::optional<Statistics>& baseline,
                          const std::optional<TargetStats>& target) {
  ReportOutcome o{BuildStatistics(c, s, r, baselineRun, baseline, target), Ok()};
  // An existing folder is written in place. Renaming over it would fail as soon as it held
  // anything, and would otherwise lose its contents.
  if (DirExists(dir)) {
    o.err = writeReportFiles(dir, c, s, r, o.stats);
    return o;
  }
  // A new report is written in a folder beside its place and renamed into it whole, so that
  // whoever finds the folder (the report route, a reader told the run has ended) finds its page.
  if (auto m = MkdirAll(DirName(dir), 0755); !m) {
    o.err = Fail(Errorf("creating report directory: %w", m.error()));
    return o;
  }
  // Under a pending-output name with its note, so that a kill mid-write leaves nothing the next
  // start does not sweep.
  std::string partial = JoinPath(DirName(dir), PendingOutputName(BaseName(dir), "export"));
  // Declared before the folder is made and alive until the function returns, so it covers the
  // writing, the rename and the cleanup.
  PendingOutput note(partial);
  // Plain mkdir fails if the name is taken, so files of another attempt cannot mix with these.
  if (::mkdir(partial.c_str(), 0755) != 0) {
    o.err = Fail(Errorf("creating report directory: %w", Error::FromErrno("mkdir " + dir, errno)));
    return o;
  }
  // A file that fails leaves those written before it, as a write in place would.
  o.err = writeReportFiles(partial, c, s, r, o.stats);
  if (::rename(partial.c_str(), dir.c_str()) != 0) {
    // Saved at once, because the cleanup below makes system calls that can overwrite errno.
    int e = errno;
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot hide the rename
    // error.
    std::filesystem::remove_all(partial, ec);
    // err is true when the files were written. An earlier write error is kept, since it came first
    // and names the file.
    if (o.err)
      o.err = Fail(Errorf("creating report directory: %w", Error::FromErrno("rename " + dir, e)));
  }
  return o;
}

}  // namespace vl::loadgen
