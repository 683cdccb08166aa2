#include "loadgen/verdict.h"

#include <pugixml.hpp>
#include <sstream>

#include "base/files.h"
#include "base/format.h"

namespace vl::loadgen {

namespace {

std::optional<double> readLabel(std::string_view m, const LabelStats& s) {
  if (m == "avg") return s.avgMs;
  if (m == "median") return s.medianMs;
  if (m == "p90") return s.p90Ms;
  if (m == "p95") return s.p95Ms;
  if (m == "p99") return s.p99Ms;
  if (m == "max") return s.maxMs;
  if (m == "errorPct") return s.errorPct;
  if (m == "errors") return static_cast<double>(s.errors);
  if (m == "throughput") return s.throughput;
  if (m == "apdex") return s.apdex;
  return std::nullopt;
}

void checkBounds(CriterionResult& r, const Criterion& c, double figure) {
  r.Actual = figure;
  r.Passed = true;
  if (c.Max && figure > *c.Max) {
    r.Passed = false;
    r.Reason = Sprintf("%s is above %s", fmtBound(r.Unit, figure), fmtBound(r.Unit, *c.Max));
  }
  if (c.Min && figure < *c.Min) {
    r.Passed = false;
    r.Reason = Sprintf("%s is below %s", fmtBound(r.Unit, figure), fmtBound(r.Unit, *c.Min));
  }
}

void evaluateLabel(CriterionResult& r, const Criterion& c, const Statistics& st) {
  const LabelStats* ls = &st.total;
  if (!c.Step.empty()) {
    ls = nullptr;
    for (const auto& l : st.labels) {
      if (l.label == c.Step) {
        ls = &l;
        break;
      }
    }
  }
  if (ls == nullptr || ls->samples == 0) {
    r.Passed = false;
    r.Reason = "no samples";
    return;
  }
  checkBounds(r, c, readLabel(c.Metric, *ls).value_or(0));
  if (!c.MaxRegressionPct || !r.Passed) return;
  if (!st.comparison) {
    r.Note = "no baseline to compare with yet; set one from this suite's runs";
    return;
  }
  const StepComparison* row = &st.comparison->Total;
  if (!c.Step.empty()) {
    row = nullptr;
    for (const auto& s : st.comparison->Steps) {
      if (s.Label == c.Step) {
        row = &s;
        break;
      }
    }
  }
  if (row == nullptr || !row->Only.empty()) {
    r.Note = "the baseline has no samples for this step";
    return;
  }
  for (const auto& d : row->Deltas) {
    if (d.Metric != c.Metric) continue;
    r.Baseline = d.Base;
    r.WorsePct = d.WorsePct;
    if (d.WorsePct > *c.MaxRegressionPct) {
      r.Passed = false;
      r.Reason = Sprintf("%s%% worse than the baseline's %s", fmtFigure(d.WorsePct),
                         fmtBound(r.Unit, d.Base));
    }
    return;
  }
  r.Note = "the baseline has no samples for this step";
}

void evaluateTarget(CriterionResult& r, const Criterion& c, const Statistics& st) {
  if (!st.target || st.target->Points.empty()) {
    r.Passed = false;
    r.Reason = "the target host could not be read";
    if (st.target && !st.target->LastError.empty()) r.Reason += ": " + st.target->LastError;
    return;
  }
  std::optional<double> v = c.Metric == "targetCpu" ? st.target->PeakCPU : st.target->PeakMem;
  if (!v) {
    r.Passed = false;
    r.Reason = "the target host does not report this figure";
    return;
  }
  checkBounds(r, c, *v);
}

std::string summary(const Statistics& st) {
  return Sprintf("%d samples, %.2f%% errors, p95 %s ms, %.1f req/s", st.total.samples,
                 st.total.errorPct, fmtFigure(st.total.p95Ms), st.total.throughput);
}

std::string utcStamp(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<Verdict> Evaluate(const std::vector<Criterion>& criteria, const Statistics& st) {
  if (criteria.empty()) return std::nullopt;
  Verdict v;
  v.Passed = true;
  for (const auto& c : criteria) {
    CriterionResult r;
    r.Criterion = c;
    r.Description = Describe(c);
    r.Unit = criterionUnit(c.Metric);
    if (isHostMetric(c.Metric)) {
      evaluateTarget(r, c, st);
    } else if (isRunMetric(c.Metric)) {
      checkBounds(r, c, static_cast<double>(st.droppedIterations));
    } else {
      evaluateLabel(r, c, st);
    }
    if (!r.Passed) v.Passed = false;
    v.Results.push_back(std::move(r));
  }
  if (!st.complete) {
    v.Passed = false;
    CriterionResult r;
    r.Description = "the run completed";
    r.Reason = "it was stopped before it finished, so its figures cannot pass";
    v.Results.push_back(std::move(r));
  }
  return v;
}

std::string JUnitText(const Statistics& st) {
  std::string sum = summary(st);
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto suite = doc.append_child("testsuite");
  suite.append_attribute("name") = st.suite.c_str();
  auto tests = suite.append_attribute("tests");
  auto failures = suite.append_attribute("failures");
  suite.append_attribute("time") = Sprintf("%.3f", st.durationSec).c_str();
  suite.append_attribute("timestamp") = utcStamp(st.started).c_str();
  std::string classname = "loadtest." + st.suite;
  int n = 0, failed = 0;
  auto addCase = [&](const std::string& name, const std::string* message, const std::string& text) {
    auto tc = suite.append_child("testcase");
    tc.append_attribute("name") = name.c_str();
    tc.append_attribute("classname") = classname.c_str();
    tc.append_attribute("time") = "0";
    n++;
    if (message != nullptr) {
      failed++;
      auto f = tc.append_child("failure");
      f.append_attribute("message") = message->c_str();
      f.append_child(pugi::node_pcdata).set_value(text.c_str());
    }
  };
  if (st.verdict) {
    for (const auto& r : st.verdict->Results) {
      if (r.Passed) {
        addCase(r.Description, nullptr, "");
        continue;
      }
      std::string text =
          r.Criterion ? Sprintf("actual %s; %s", fmtBound(r.Unit, r.Actual), sum) : sum;
      addCase(r.Description, &r.Reason, text);
    }
  } else {
    static const std::string kStopped = "the run was stopped before it finished";
    addCase("the run completed", st.complete ? nullptr : &kStopped, sum);
  }
  tests = n;
  failures = failed;
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  return out.str();
}

vl::Result<void> WriteJUnit(const std::string& path, const Statistics& st) {
  return WriteFile(path, JUnitText(st), 0644);
}

}  // namespace vl::loadgen
