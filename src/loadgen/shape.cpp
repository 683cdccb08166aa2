// Load models, their profiles over time, their descriptions, and weighted scenarios.
#include <cmath>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "loadgen/suite.h"

namespace vl::loadgen {

std::string Model(const Load& l) {
  if (l.ArrivalRate > 0) return "open";
  for (const auto& st : l.Stages) {
    if (st.Rate) return "open";
  }
  if (!l.Stages.empty()) return "stages";
  return "classic";
}

double levelAt(const Load& l, double t) {
  if (l.Stages.empty()) return t < static_cast<double>(l.DurationSec) ? l.ArrivalRate : 0;
  double p = 0, s = 0;
  for (const auto& st : l.Stages) {
    double v = st.value(), d = static_cast<double>(st.DurationSec);
    if (t < s + d) return p + (t - s) * (v - p) / d;
    p = v;
    s += d;
  }
  return p;
}

double arrivalsBy(const Load& l, double t) {
  if (l.Stages.empty()) return std::min(t, static_cast<double>(l.DurationSec)) * l.ArrivalRate;
  double sum = 0, p = 0, s = 0;
  for (const auto& st : l.Stages) {
    double v = st.value(), d = static_cast<double>(st.DurationSec);
    if (d > 0 && t > s) {
      double m = std::min(t - s, d);
      sum += m * (((v - p) * m / d + p + p) * 0.5);
    }
    p = v;
    s += d;
  }
  return sum;
}

void normalizeShape(Load& l, const NoteFunc& note) {
  std::string model = Model(l);
  if (model == "classic") return;
  if (!l.Stages.empty()) {
    int64_t total = 0;
    double peak = 0;
    for (const auto& st : l.Stages) {
      if (st.DurationSec > 0) total += st.DurationSec;
      peak = std::max(peak, st.value());
    }
    if (l.DurationSec > 0 && l.DurationSec != total) {
      note(Sprintf("durationSec %d replaced by the stages' total, %ds", l.DurationSec, total));
    }
    l.DurationSec = total;
    if (model == "stages") {
      auto p = static_cast<int64_t>(peak);
      if (l.Users > 0 && l.Users != p) {
        note(Sprintf("users %d replaced by the stages' peak, %d", l.Users, p));
      }
      l.Users = p;
    }
  }
  if (model == "open" && l.Users <= 0) l.Users = 100;
  if (l.RampUpSec > 0) {
    note(Sprintf("rampUpSec does not apply to a %s load; the profile sets the pace", model));
  }
  l.RampUpSec = 0;
  l.Loops = 0;
}

vl::Result<void> validateShape(const Load& l) {
  if (l.Stages.size() > kMaxStages) {
    return Fail(Sprintf("load has %d stages; at most %d", l.Stages.size(), kMaxStages));
  }
  if (l.ArrivalRate < 0 || l.ArrivalRate > kMaxRate) {
    return Fail(Sprintf("arrivalRate %g is outside 0 to %d per second", l.ArrivalRate, 10000));
  }
  if (l.ArrivalRate > 0 && !l.Stages.empty()) {
    return Fail("load sets both arrivalRate and stages; use stages with a rate to vary it");
  }
  if (l.ArrivalRate > 0 && l.DurationSec <= 0) {
    return Fail("arrivalRate needs durationSec: an open model has no loops to count");
  }
  int64_t total = 0;
  for (size_t i = 0; i < l.Stages.size(); i++) {
    const auto& st = l.Stages[i];
    size_t k = i + 1;
    if (st.Users && st.Rate) return Fail(Sprintf("stage %d sets both users and rate", k));
    if (!st.Users && !st.Rate) return Fail(Sprintf("stage %d sets neither users nor rate", k));
    const char* kind = st.Users ? "users" : "rate";
    const char* first = l.Stages[0].Users ? "users" : "rate";
    if (std::string_view(kind) != first) {
      return Fail(
          Sprintf("stage %d sets %s but stage 1 sets %s; a profile is all users or all rate", k,
                  kind, first));
    }
    if (st.DurationSec < 0) return Fail(Sprintf("stage %d has a negative duration", k));
    if (st.Users && (*st.Users < 0 || *st.Users > kMaxUsers)) {
      return Fail(Sprintf("stage %d: users %d is outside 0 to %d", k, *st.Users, kMaxUsers));
    }
    if (st.Rate && (*st.Rate < 0 || *st.Rate > kMaxRate)) {
      return Fail(Sprintf("stage %d: rate %g is outside 0 to %d per second", k, *st.Rate, 10000));
    }
    total += st.DurationSec;
  }
  if (!l.Stages.empty() && total == 0) return Fail("the stages last no time at all");
  if (total > kMaxDurationSec) {
    return Fail(Sprintf("the stages last %ds; at most %ds", total, kMaxDurationSec));
  }
  return Ok();
}

std::string fmtSecs(int64_t s) {
  std::vector<std::string> parts;
  if (s / 3600 > 0) parts.push_back(Sprintf("%dh", s / 3600));
  if ((s % 3600) / 60 > 0) parts.push_back(Sprintf("%dm", (s % 3600) / 60));
  if (s % 60 > 0 || parts.empty()) parts.push_back(Sprintf("%ds", s % 60));
  return Join(parts, " ");
}

std::string describeStages(const std::vector<Stage>& stages,
                           const std::function<std::string(double)>& fmt_value) {
  std::vector<std::string> parts;
  double p = 0;
  for (const auto& st : stages) {
    double v = st.value();
    if (st.DurationSec == 0) {
      parts.push_back("jump to " + fmt_value(v));
    } else if (v == p) {
      parts.push_back(Sprintf("%s for %s", fmt_value(v), fmtSecs(st.DurationSec)));
    } else {
      parts.push_back(
          Sprintf("%s\u2192%s over %s", fmt_value(p), fmt_value(v), fmtSecs(st.DurationSec)));
    }
    p = v;
  }
  return Join(parts, ", ");
}

std::string Describe(const Load& l) {
  std::string model = Model(l);
  if (model == "open") {
    std::string cap = Sprintf(", up to %d users at once", l.Users);
    if (!l.Stages.empty()) return "iterations/s " + describeStages(l.Stages, fmtFigure) + cap;
    return Sprintf("%s iterations/s for %s%s", fmtFigure(l.ArrivalRate), fmtSecs(l.DurationSec),
                   cap);
  }
  if (model == "stages") {
    return "users " + describeStages(l.Stages, [](double v) {
             return std::to_string(static_cast<int64_t>(v));
           });
  }
  std::string tail = l.DurationSec <= 0 ? Sprintf("%d loop(s) each", l.Loops)
                                        : Sprintf("for %s", fmtSecs(l.DurationSec));
  return Sprintf("%d user(s), %ds ramp-up, %s", l.Users, l.RampUpSec, tail);
}

void normalizeScenarios(Suite& s) {
  for (size_t k = 0; k < s.Scenarios.size(); k++) {
    auto& sc = s.Scenarios[k];
    sc.Name = std::string(TrimSpace(sc.Name));
    if (sc.Name.empty()) sc.Name = Sprintf("scenario %d", k + 1);
    if (sc.Weight == 0) sc.Weight = 1;
  }
}

vl::Result<void> validateScenarios(const Suite& s) {
  if (s.Scenarios.empty()) return Ok();
  if (!s.Steps.empty()) {
    return Fail(
        Sprintf("suite %q has both steps and scenarios; put the steps in a scenario", s.Name));
  }
  std::set<std::string> seen;
  int64_t total = 0;
  for (size_t k = 0; k < s.Scenarios.size(); k++) {
    const auto& sc = s.Scenarios[k];
    if (!seen.insert(sc.Name).second) return Fail(Sprintf("two scenarios are called %q", sc.Name));
    if (sc.Weight < 0) return Fail(Sprintf("scenario %q has a negative weight", sc.Name));
    if (sc.Steps.empty()) return Fail(Sprintf("scenario %d (%q) has no steps", k + 1, sc.Name));
    total += sc.Weight;
  }
  if (total == 0) return Fail("every scenario has weight 0, so none would ever run");
  return Ok();
}

size_t pickScenario(const Suite& s, Rand& rand) {
  uint64_t w = 0;
  for (const auto& sc : s.Scenarios) w += static_cast<uint64_t>(std::max<int64_t>(sc.Weight, 0));
  if (w == 0 || s.Scenarios.empty()) return s.Scenarios.empty() ? 0 : s.Scenarios.size() - 1;
  auto r = static_cast<int64_t>(rand.Uint64n(w));
  for (size_t i = 0; i < s.Scenarios.size(); i++) {
    if (s.Scenarios[i].Weight > r) return i;
    r -= s.Scenarios[i].Weight;
  }
  return s.Scenarios.size() - 1;
}

std::vector<stepRef> allSteps(const Suite& s) {
  std::vector<stepRef> out;
  for (size_t i = 0; i < s.Steps.size(); i++) {
    out.push_back({Sprintf("step %d (%q)", i + 1, s.Steps[i].Name), &s.Steps[i]});
  }
  for (const auto& sc : s.Scenarios) {
    for (size_t i = 0; i < sc.Steps.size(); i++) {
      out.push_back(
          {Sprintf("scenario %q step %d (%q)", sc.Name, i + 1, sc.Steps[i].Name), &sc.Steps[i]});
    }
  }
  return out;
}

size_t StepCount(const Suite& s) {
  size_t n = s.Steps.size();
  for (const auto& sc : s.Scenarios) n += sc.Steps.size();
  return n;
}

bool pause(const Context& done, Duration d) {
  if (d <= Duration::zero()) return true;
  return !done.WaitFor(d);
}

}  // namespace vl::loadgen
