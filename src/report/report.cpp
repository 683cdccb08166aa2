/*
 * Computes delivery and uptime figures from plain rows and renders them as JSON, CSV or text.
 * Compute first gathers the rollback times, because a deploy also counts as a change failure when
 * a rollback soon follows it, then counts rows per environment and derives the rates. Incidents
 * and uptime are worked out separately for the whole fleet. The renderers only read the finished
 * Summary, so rounding done in Compute shows in each format.
 */
#include "report/report.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace vl::report {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultWindow = 30 * 24h;
constexpr Duration kRollbackFollowsWithin = 24h;
constexpr const char* kDash = "\xe2\x80\x94";  // em dash

bool IsRollback(const DeployRec& d) { return d.Source == "rollback"; }
// An empty result is unknown: not a failure here, yet not enough for latestOKBuild either.
bool IsFailure(const DeployRec& d) { return !d.Result.empty() && d.Result != "ok"; }

// Adding a half before cutting rounds halves up for values of zero or more: 2.333 becomes 23.83,
// then 23, then 2.3.
double Round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }
double Round2(double v) { return std::trunc(v * 100 + 0.5) / 100; }

// The rollback must be later than the deploy: equal times do not count, a gap of exactly 24 hours
// does.
bool rollbackFollows(Time deploy, const std::vector<Time>& rollbacks) {
  for (Time t : rollbacks) {
    if (t > deploy && t - deploy <= kRollbackFollowsWithin) return true;
  }
  return false;
}

// The build now running: the newest successful row with a build. A successful rollback restores
// its build, so it counts like a deploy here.
std::string latestOKBuild(const std::vector<DeployRec>& rows, const std::string& env) {
  const DeployRec* best = nullptr;
  for (const auto& d : rows) {
    if (d.EnvID != env || d.Result != "ok" || d.Build.empty()) continue;
    // With equal times the row further down the list wins.
    if (best == nullptr || d.Time >= best->Time) best = &d;
  }
  return best != nullptr ? best->Build : "";
}

}  // namespace

Summary Compute(Time now, Duration window, const std::vector<DeployRec>& deploys,
                const std::vector<IncidentRec>& incidents,
                const std::map<std::string, double>& uptime) {
  if (IsZero(now)) now = vl::Now();
  if (window <= Duration::zero()) window = kDefaultWindow;
  Time since = now - window;

  std::map<std::string, std::vector<Time>> rollback_times;
  for (const auto& d : deploys) {
    if (d.Time >= since && IsRollback(d)) rollback_times[d.EnvID].push_back(d.Time);
  }

  Summary s;
  std::map<std::string, EnvMetrics> envs;
  for (const auto& d : deploys) {
    if (d.Time < since) continue;
    auto& e = envs[d.EnvID];
    e.EnvID = d.EnvID;
    // Rollbacks stay out of Deploys and so out of the rates, but their environment is still
    // listed.
    if (IsRollback(d)) {
      e.Rollbacks++;
      continue;
    }
    e.Deploys++;
    s.TotalDeploys++;
    if (IsFailure(d)) e.FailedDeploys++;
  }
  double hours = std::chrono::duration<double, std::ratio<3600>>(window).count();
  for (auto& [id, e] : envs) {
    if (e.Deploys == 0) continue;
    int failures = e.FailedDeploys;
    for (const auto& d : deploys) {
      // Failed deploys are already in the count, so skipping them keeps one deploy from counting
      // twice. One rollback can mark several deploys: with deploys 3 h and 2 h ago and a rollback
      // 1 h ago, both count and the rate is 1.
      if (d.EnvID != id || d.Time < since || IsRollback(d) || IsFailure(d)) continue;
      if (rollbackFollows(d.Time, rollback_times[id])) failures++;
    }
    e.ChangeFailureRate = Round2(static_cast<double>(std::min(e.Deploys, failures)) / e.Deploys);
    // Ten deploys in 720 hours: 720 / 168 is about 4.29 weeks, which gives 2.33 and, rounded, 2.3.
    if (hours / 168 > 0) e.DeploysPerWeek = Round1(e.Deploys / (hours / 168));
    // This gets all rows, not just those in the window, so a build deployed before the window is
    // still found.
    e.CurrentBuild = latestOKBuild(deploys, id);
  }
  // The map is sorted, so environments come out by id. Its entries are moved from here and must
  // not be read afterwards.
  for (auto& [id, e] : envs) s.Environments.push_back(std::move(e));

  Duration total{0};
  int64_t counted = 0;
  for (const auto& i : incidents) {
    if (i.Start < since) continue;
    s.TotalIncidents++;
    Time end = (i.Ongoing || IsZero(i.End)) ? now : i.End;
    Duration d = end - i.Start;
    // An incident without a positive length still counts in the total but is kept out of the mean.
    if (d > Duration::zero()) {
      total += d;
      counted++;
    }
  }
  Duration mean = counted > 0 ? Duration(total.count() / counted) : Duration::zero();

  double sum = 0;
  for (const auto& [target, pct] : uptime) {
    s.SLA.push_back(SLAMetric{target, Round1(pct)});
    // The sum takes the unrounded value, so the average is rounded only once.
    sum += pct;
  }
  s.AvgUptimePct = uptime.empty() ? 0 : Round1(sum / static_cast<double>(uptime.size()));

  // Whole days, with the rest cut off: a 36-hour window gives 1.
  s.WindowDays =
      static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(window).count() / 24);
  s.GeneratedAt = now;
  s.MTTRSeconds = std::chrono::duration<double>(mean).count();
  s.MTTRText = humanizeDuration(mean);
  return s;
}

json::Value JsonEncode(const Summary& s) {
  json::Object o;
  o["windowDays"] = s.WindowDays;
  o["generatedAt"] = FormatRFC3339NanoUTC(s.GeneratedAt);
  o["environments"] = json::ToValue(s.Environments);
  o["totalDeploys"] = s.TotalDeploys;
  o["totalIncidents"] = s.TotalIncidents;
  o["mttrSeconds"] = s.MTTRSeconds;
  o["mttrText"] = s.MTTRText;
  o["sla"] = json::ToValue(s.SLA);
  o["avgUptimePct"] = s.AvgUptimePct;
  return o;
}

std::string ftoa(double x) {
  auto i = static_cast<int64_t>(x);
  // The tenths are rounded apart from the whole part and can reach 10, which then carries: 4.96
  // gives 4 and 10, so "5".
  auto f = static_cast<int64_t>((x - static_cast<double>(i)) * 10 + 0.5);
  if (f == 0) return std::to_string(i);
  if (f == 10) return std::to_string(i + 1);
  return std::to_string(i) + "." + std::to_string(f);
}

std::string humanizeDuration(Duration d) {
  if (d <= Duration::zero()) return kDash;
  // Cutting to whole seconds makes 500 ms "0s", not a dash. Longer spans show two units and drop
  // the rest.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm %ds", s / 60, s % 60);
  if (s < 86400) return Sprintf("%dh %dm", s / 3600, (s % 3600) / 60);
  return Sprintf("%dd %dh", s / 86400, (s % 86400) / 3600);
}

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    bool quote = !f.empty() && (f.find_first_of(",\"\r\n") != std::string::npos || f[0] == ' ' ||
                                f[0] == '\t' || f == "\\.");
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside a quoted field is doubled, so a reader does not take it for the end of the
      // field.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::string csvStamp(Time t) {
  // "2026-03-01T14:05:09Z" -> "2026-03-01 14:05 UTC"
  std::string rfc = FormatRFC3339NanoUTC(t);
  // Relies on the fixed positions of the RFC 3339 form; seconds are dropped, not rounded.
  return rfc.substr(0, 10) + " " + rfc.substr(11, 5) + " UTC";
}

std::string Summary::CSV() const {
  std::string out;
  out += Sprintf("# Velmora report \xe2\x80\x94 %d day window, generated %s\n", WindowDays,
                 csvStamp(GeneratedAt));
  out += Sprintf("# Totals: deploys=%d incidents=%d mttr=%s fleet_sla=%.1f%%\n", TotalDeploys,
                 TotalIncidents, MTTRText, AvgUptimePct);
  out += csvRecord({"environment", "deploys", "deploys_per_week", "rollbacks", "failed_deploys",
                    "change_failure_rate_pct", "current_build"});
  for (const auto& e : Environments) {
    // The rate is a fraction up to here: 0.5 is written as 50.
    out += csvRecord({e.EnvID, std::to_string(e.Deploys), ftoa(e.DeploysPerWeek),
                      std::to_string(e.Rollbacks), std::to_string(e.FailedDeploys),
                      ftoa(e.ChangeFailureRate * 100), e.CurrentBuild});
  }
  out += "\n";
  out += csvRecord({"sla_target", "uptime_pct"});
  for (const auto& m : SLA) out += csvRecord({m.Target, ftoa(m.UptimePct)});
  return out;
}

std::string Summary::TextDigest() const {
  std::string out;
  out += Sprintf("Velmora \xe2\x80\x94 %d-day summary (as of %s)\n", WindowDays,
                 csvStamp(GeneratedAt));
  out += std::string(48, '-') + "\n\n";
  out += Sprintf("Deployments: %d    Incidents: %d    MTTR: %s    Fleet SLA: %.1f%%\n\n",
                 TotalDeploys, TotalIncidents, MTTRText, AvgUptimePct);
  if (!Environments.empty()) {
    out += "Per environment:\n";
    for (const auto& e : Environments) {
      // The widths are minimums: a longer name shifts its row and is not cut.
      out += Sprintf("  %-14s deploys=%-3d  per-week=%-4s  change-fail=%.0f%%  current=%s\n",
                     e.EnvID, e.Deploys, ftoa(e.DeploysPerWeek), e.ChangeFailureRate * 100,
                     e.CurrentBuild.empty() ? std::string(kDash) : e.CurrentBuild);
    }
    out += "\n";
  }
  if (!SLA.empty()) {
    out += "Uptime / SLA:\n";
    for (const auto& m : SLA) out += Sprintf("  %-24s %.1f%%\n", m.Target, m.UptimePct);
  }
  return out;
}

}  // namespace vl::report
